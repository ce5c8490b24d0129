/* JSON (RFC 8259) over its tokens: a document is one value. */

%token STRING NUMBER TRUE FALSE NULL
%token LBRACE RBRACE LBRACKET RBRACKET COMMA COLON

%start value
%%

value
	: object
	| array
	| STRING
	| NUMBER
	| TRUE
	| FALSE
	| NULL
	;

object
	: LBRACE RBRACE
	| LBRACE members RBRACE
	;

members
	: pair
	| members COMMA pair
	;

pair
	: STRING COLON value
	;

array
	: LBRACKET RBRACKET
	| LBRACKET elements RBRACKET
	;

elements
	: value
	| elements COMMA value
	;

%%
