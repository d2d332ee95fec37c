// Tag reader. A tag is "||" name, then for each expected argument "||" and
// either one token or a "(...)" group, then the closing "||". When a token
// arrives where a separator or the closing "||" belongs, the tag is given up
// and its source text, up to and including that token, is written as text.
// A tag still open at the end of the text is dropped with it.
#include "web/template/template_parser.h"

#include "foundation/strings.h"
#include "web/template/template_engine.h"
#include "web/template/template_functions.h"

namespace kestrune::web {

namespace {

enum class TokenKind { kBars, kOpen, kClose, kRun, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr std::string_view kTooDeep = "Template Error: tags nested too deeply.";

class Parser {
 public:
  Parser(std::string_view text, BlockTable blocks, int depth)
      : text_(text), blocks_(blocks), depth_(depth) {}

  std::shared_ptr<const TemplateBody> parse() {
    auto body = std::make_shared<TemplateBody>();
    body_ = body.get();
    for (Token token = next(); token.kind != TokenKind::kEnd; token = next()) {
      if (token.kind != TokenKind::kBars) {
        add_text(view(token));
      } else if (!parse_tag(token.begin)) {
        break;
      }
    }
    return body;
  }

 private:
  std::string_view view(const Token& token) const {
    return text_.substr(token.begin, token.end - token.begin);
  }

  Token scan(std::size_t at) const {
    Token token;
    token.begin = at;
    if (at >= text_.size()) return token;
    const char c = text_[at];
    if (c == '|' && at + 1 < text_.size() && text_[at + 1] == '|') {
      token.kind = TokenKind::kBars;
      token.end = at + 2;
    } else if (c == '(' || c == ')') {
      token.kind = c == '(' ? TokenKind::kOpen : TokenKind::kClose;
      token.end = at + 1;
    } else {
      std::size_t end = at + 1;
      while (end < text_.size() && text_[end] != '(' && text_[end] != ')' &&
             !(text_[end] == '|' && end + 1 < text_.size() && text_[end + 1] == '|'))
        ++end;
      token.kind = TokenKind::kRun;
      token.end = end;
    }
    return token;
  }

  Token next() {
    Token token = scan(position_);
    position_ = token.end > position_ ? token.end : text_.size();
    return token;
  }
  Token peek() const { return scan(position_); }

  void add_text(std::string_view text) {
    if (text.empty()) return;
    if (!body_->nodes.empty() && body_->nodes.back().kind == NodeKind::kText) {
      body_->nodes.back().text.append(text);
      return;
    }
    TemplateNode node;
    node.kind = NodeKind::kText;
    node.text = std::string(text);
    body_->nodes.push_back(std::move(node));
  }

  // The tag's own source, from its "||" through the token that broke it.
  void give_up(std::size_t tag_begin, const Token& breaker) {
    add_text(text_.substr(tag_begin, breaker.end - tag_begin));
  }

  // A tag alone on its line leaves no empty line.
  void drop_line_break() {
    if (position_ < text_.size() && text_[position_] == '\n') ++position_;
  }

  std::shared_ptr<const TemplateBody> parse_nested(std::string_view text) {
    if (depth_ + 1 >= kMaxNesting) {
      auto body = std::make_shared<TemplateBody>();
      TemplateNode node;
      node.kind = NodeKind::kError;
      node.text = std::string(kTooDeep);
      body->nodes.push_back(std::move(node));
      return body;
    }
    return Parser(text, blocks_, depth_ + 1).parse();
  }

  // The group after an opening "(" already read; false when it never closes.
  bool read_group(TemplateArgument& argument) {
    int open = 1;
    for (std::size_t at = position_; at < text_.size(); ++at) {
      if (text_[at] == '(') ++open;
      else if (text_[at] == ')' && --open == 0) {
        argument.text = std::string(text_.substr(position_, at - position_));
        position_ = at + 1;
        argument.group = parse_nested(argument.text);
        return true;
      }
    }
    return false;
  }

  enum class Read { kDone, kGaveUp, kUnclosed };

  // `count` arguments, each after a "||", then the closing "||".
  Read read_arguments(std::size_t tag_begin, int count, std::vector<TemplateArgument>& out) {
    for (int i = 0; i < count; ++i) {
      const Token separator = next();
      if (separator.kind == TokenKind::kEnd) return Read::kUnclosed;
      if (separator.kind != TokenKind::kBars) {
        give_up(tag_begin, separator);
        return Read::kGaveUp;
      }
      TemplateArgument argument;
      const Token value = peek();
      if (value.kind == TokenKind::kEnd) return Read::kUnclosed;
      if (value.kind == TokenKind::kOpen) {
        next();
        if (!read_group(argument)) return Read::kUnclosed;
      } else if (value.kind != TokenKind::kBars) {  // "||||": an empty argument
        next();
        argument.text = std::string(view(value));
      }
      out.push_back(std::move(argument));
    }
    return read_closer(tag_begin);
  }

  Read read_closer(std::size_t tag_begin) {
    const Token closer = next();
    if (closer.kind == TokenKind::kEnd) return Read::kUnclosed;
    if (closer.kind != TokenKind::kBars) {
      give_up(tag_begin, closer);
      return Read::kGaveUp;
    }
    return Read::kDone;
  }

  // do(...) and build(...): every token up to the first ")", "(" dropped.
  Read read_collected(std::size_t tag_begin, std::string& collected) {
    if (peek().kind == TokenKind::kOpen) {
      next();
      for (;;) {
        const Token token = next();
        if (token.kind == TokenKind::kEnd) return Read::kUnclosed;
        if (token.kind == TokenKind::kClose) break;
        if (token.kind != TokenKind::kOpen) collected.append(view(token));
      }
    }
    return read_closer(tag_begin);
  }

  int find_block(std::string_view name) const {
    for (std::size_t row = 0; row < blocks_.size(); ++row) {
      if (foundation::equals_ignore_case(blocks_[row].begin, name)) return static_cast<int>(row);
    }
    return -1;
  }

  // The body of a block runs to the first "||" followed by its end name.
  bool read_body(std::string_view end_name, std::string& body) {
    const std::size_t start = position_;
    for (Token token = next(); token.kind != TokenKind::kEnd; token = next()) {
      if (token.kind != TokenKind::kBars) continue;
      const Token name = peek();
      if (name.kind == TokenKind::kRun && foundation::equals_ignore_case(view(name), end_name)) {
        body = std::string(text_.substr(start, token.begin - start));
        next();
        if (peek().kind == TokenKind::kBars) next();
        return true;
      }
    }
    return false;
  }

  // False when the tag stayed open to the end of the text.
  bool parse_tag(std::size_t tag_begin) {
    const Token name_token = next();
    if (name_token.kind == TokenKind::kEnd) return false;
    const std::string_view name = view(name_token);
    if (name_token.kind == TokenKind::kBars) return true;  // "||||": a nameless variable
    if (name_token.kind == TokenKind::kRun && (name[0] == ' ' || name[0] == '\t')) {
      add_text(text_.substr(tag_begin, name_token.end - tag_begin));
      return true;
    }
    TemplateNode node;
    Read read;
    if (const int function = find_function(name); function >= 0) {
      node.kind = NodeKind::kFunction;
      node.row = function;
      const FunctionRow& row = function_row(function);
      if (row.kind == FunctionKind::kCollect) {
        std::string collected;
        read = read_collected(tag_begin, collected);
        if (read == Read::kDone) node.body = parse_nested(collected);
      } else {
        read = read_arguments(tag_begin, row.arguments, node.arguments);
      }
      if (read == Read::kDone) drop_line_break();
    } else if (const int block = find_block(name); block >= 0) {
      node.kind = NodeKind::kBlock;
      node.row = block;
      const BlockRow& row = blocks_[block];
      read = read_arguments(tag_begin, row.arguments, node.arguments);
      if (read == Read::kDone && !row.end.empty()) {
        if (!read_body(row.end, node.text)) return false;
        node.body = parse_nested(node.text);
      }
      if (read == Read::kDone) drop_line_break();
    } else {
      node.kind = NodeKind::kVariable;
      node.text = std::string(name);
      read = read_closer(tag_begin);
    }
    if (read == Read::kUnclosed) return false;
    if (read == Read::kDone) body_->nodes.push_back(std::move(node));
    return true;
  }

  std::string_view text_;
  BlockTable blocks_;
  int depth_;
  std::size_t position_ = 0;
  TemplateBody* body_ = nullptr;
};

}  // namespace

std::shared_ptr<const TemplateBody> parse_template(std::string_view text, BlockTable blocks) {
  return Parser(text, blocks, 0).parse();
}

}  // namespace kestrune::web
