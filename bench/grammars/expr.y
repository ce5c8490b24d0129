/* The expression grammar: sums of products of identifiers and parenthesised sums. */

%token PLUS STAR LPAREN RPAREN ID

%start expr
%%

expr
	: expr PLUS term
	| term
	;

term
	: term STAR factor
	| factor
	;

factor
	: LPAREN expr RPAREN
	| ID
	;

%%
