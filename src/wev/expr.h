// The expression language of views: tokens, the grammar and its trees.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "wev/ast.h"

namespace kelvane::wev {

// Compiles one whole expression (blanks around it trimmed): a call without parentheses when
// one applies, else an "or" expression that must use every token.
Result<ExprPtr> compileExpr(std::string_view text);

// Compiles a text with "#{expression}" pieces; an expression left open takes the rest.
Result<std::vector<Seg>> compileInterp(std::string_view text);

// Compiles an attribute map ("key: value, **splat"), the text between a tag's braces or the
// locals of a render line.
Result<std::vector<Attr>> compileAttrs(std::string_view text);

}  // namespace kelvane::wev
