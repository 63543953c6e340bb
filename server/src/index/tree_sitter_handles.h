#pragma once
// Owners of what one tree-sitter parse makes: the parser, the tree it gives
// (null when the parse gave none) and a query cursor over it, each deleted
// when its owner goes. Every parse of the index (tags, imports) owns its own
// set; none is shared between threads or reused between calls.
#include <tree_sitter/api.h>

#include <memory>

namespace qm::index {

template <auto Delete>
struct TreeSitterDelete {
  template <typename T>
  void operator()(T* owned) const {
    Delete(owned);
  }
};

using ParserHandle = std::unique_ptr<TSParser, TreeSitterDelete<ts_parser_delete>>;
using TreeHandle = std::unique_ptr<TSTree, TreeSitterDelete<ts_tree_delete>>;
using CursorHandle = std::unique_ptr<TSQueryCursor, TreeSitterDelete<ts_query_cursor_delete>>;

}  // namespace qm::index
