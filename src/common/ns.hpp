#pragma once
// The library's own declarations are exported from the shared core even though they
// mention nanobind's types, which nanobind declares with hidden visibility.
#define TAVRIK_NS tavrik __attribute__((visibility("default")))
