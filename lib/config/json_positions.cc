#include "lib/config/json_positions.h"

#include <algorithm>
#include <utility>

namespace {

// One pass over the text, following the document's nesting.
class Scanner {
  public:
    Scanner(const std::vector<uint8_t>& text, size_t depth, const std::set<std::string>* wanted)
        : t_(text), depth_(depth), wanted_(wanted) {
        if (t_.size() >= 3 && t_[0] == 0xEF && t_[1] == 0xBB && t_[2] == 0xBF)
            i_ = bom_ = 3;
    }

    std::map<std::string, JsonPosition> run() {
        value("", 0);
        return std::move(out_);
    }

  private:
    bool more() const { return i_ < t_.size(); }
    char at() const { return static_cast<char>(t_[i_]); }
    void advance() {
        if (t_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }
    void blanks() {
        while (more() && (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r')) advance();
    }
    JsonPosition here() const {
        const size_t from = line_ == 1 ? std::max(line_start_, bom_) : line_start_;
        return {line_, i_ - from + 1};
    }

    // A string from its opening quote; its text when `keep`.
    std::string string(bool keep) {
        std::string s;
        advance();
        while (more() && at() != '"') {
            if (at() == '\\') {
                if (keep)
                    s += at();
                advance();
                if (!more())
                    break;
            }
            if (keep)
                s += at();
            advance();
        }
        if (more())
            advance();
        return s;
    }

    // The value at the current place, whose path is `path` at nesting `level`. Returns
    // false at a fault of the text.
    bool value(const std::string& path, size_t level) {
        blanks();
        if (!more())
            return false;
        if (level <= depth_ && (wanted_ == nullptr || wanted_->count(path) != 0))
            out_[path] = here();  // a key given twice: its last value counts, as in the document
        const char c = at();
        if (c == '{')
            return object(path, level);
        if (c == '[')
            return array(path, level);
        if (c == '"') {
            string(false);
            return true;
        }
        while (more() && at() != ',' && at() != ']' && at() != '}' && at() != ' ' && at() != '\t' &&
               at() != '\n' && at() != '\r')
            advance();
        return true;
    }

    bool object(const std::string& path, size_t level) {
        advance();
        blanks();
        if (more() && at() == '}') {
            advance();
            return true;
        }
        while (more()) {
            blanks();
            if (!more() || at() != '"')
                return false;
            // Keys are compared as the reader keeps them: escapes would differ, and
            // configurations do not use them in keys.
            const std::string key = string(level < depth_);
            blanks();
            if (!more() || at() != ':')
                return false;
            advance();
            if (!value(path.empty() ? key : path + "." + key, level + 1))
                return false;
            bool closed = false;
            if (!separator('}', &closed))
                return false;
            if (closed)
                return true;
        }
        return false;
    }

    bool array(const std::string& path, size_t level) {
        advance();
        blanks();
        if (more() && at() == ']') {
            advance();
            return true;
        }
        for (size_t n = 0; more(); ++n) {
            if (!value(level < depth_ ? path + "[" + std::to_string(n) + "]" : path, level + 1))
                return false;
            bool closed = false;
            if (!separator(']', &closed))
                return false;
            if (closed)
                return true;
        }
        return false;
    }

    // What follows a member or an element: `close`, which ends the container (`*closed`),
    // or a comma before the next one. False on anything else.
    bool separator(char close, bool* closed) {
        blanks();
        if (!more())
            return false;
        *closed = at() == close;
        if (!*closed && at() != ',')
            return false;
        advance();
        return true;
    }

    const std::vector<uint8_t>& t_;
    size_t depth_;
    const std::set<std::string>* wanted_;
    size_t i_ = 0, bom_ = 0, line_ = 1, line_start_ = 0;
    std::map<std::string, JsonPosition> out_;
};

}  // namespace

std::map<std::string, JsonPosition> json_value_positions(const std::vector<uint8_t>& text,
                                                         size_t depth,
                                                         const std::set<std::string>* wanted) {
    return Scanner(text, depth, wanted).run();
}

std::string position_text(const JsonPosition& p) {
    return " (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
}
