#include "lib/config/json_reader.h"

#include <algorithm>
#include <utility>

#include "platform/path.h"

namespace {

using json = nlohmann::json;

// The library's messages begin with a tag such as "[json.exception.parse_error.101] ".
std::string without_tag(const std::string& what) {
    size_t end = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
        return what.substr(end + 2);
    return what;
}

// Builds the document as the library's own reader would, and notes what it would not say.
class Builder : public nlohmann::json_sax<json> {
  public:
    Builder(const std::vector<uint8_t>& text, std::vector<std::string>* duplicates)
        : text_(text), duplicates_(duplicates) {}

    json& root() { return root_; }
    const std::string& fault() const { return fault_; }

    size_t unlisted() const { return unlisted_; }

    // The line that stands for the duplicates not listed one by one.
    void finish_duplicates() {
        if (duplicates_ != nullptr && unlisted_ > 0) {
            duplicates_->push_back("and " + std::to_string(unlisted_) + " more key" +
                                   (unlisted_ == 1 ? "" : "s") +
                                   " given twice in one object; the last value counts");
        }
    }

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Level& level = levels_.back();
        if (duplicates_ != nullptr && level.value->contains(k)) {
            // A document of nothing but duplicates gets its first ones listed and a count.
            if (listed_ < JSON_DUPLICATES_LISTED) {
                ++listed_;
                std::string where = path();
                duplicates_->push_back((where.empty() ? "the top level" : where) + ": " +
                                       json(platform::cut_name(k))
                                           .dump(-1, ' ', false, json::error_handler_t::replace) +
                                       " is given twice; the last value counts");
            } else {
                ++unlisted_;
            }
        }
        level.key = k;
        return true;
    }

    std::string place(std::size_t position) const { return place_of(position); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        fault_ = without_tag(ex.what());
        // Syntax errors carry their place; a number the library cannot keep does not.
        if (fault_.find(" at line ") == std::string::npos)
            fault_ += " at " + place_of(position);
        return false;
    }

  private:
    struct Level {
        json* value;
        std::string key;   // objects: the key being read
        size_t count = 0;  // arrays: elements so far
    };

    // Where the next value goes: the root, an array's end, or the object's current key.
    json* slot() {
        if (levels_.empty())
            return &root_;
        Level& level = levels_.back();
        if (level.value->is_array()) {
            level.value->push_back(nullptr);
            ++level.count;
            return &level.value->back();
        }
        return &(*level.value)[level.key];
    }

    template <typename T>
    bool put(T&& v) {
        *slot() = json(std::forward<T>(v));
        return true;
    }

    bool open(json empty) {
        // The library's reader keeps its own nesting on the heap, but every walk over a
        // document nested without end (and every path in a message) grows with its depth.
        if (levels_.size() >= JSON_DEPTH_MAX) {
            fault_ = "the document is nested deeper than " + std::to_string(JSON_DEPTH_MAX) +
                     " levels of objects and lists, deeper than any configuration needs, at " +
                     place_of(too_deep_at());
            return false;
        }
        json* at = slot();
        *at = std::move(empty);
        levels_.push_back({at, {}, 0});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    // "section[1]": the keys and indices that lead to the innermost object.
    std::string path() const {
        std::string out;
        for (size_t i = 0; i + 1 < levels_.size(); ++i) {
            const Level& level = levels_[i];
            if (level.value->is_array()) {
                out += "[" + std::to_string(level.count - 1) + "]";
            } else {
                if (!out.empty())
                    out += ".";
                out += platform::cut_name(level.key);
            }
        }
        return out;
    }

    // The offset of the bracket that opens the level past the limit: the parser tells no
    // position to a handler that stops it, so the text is walked again, up to that bracket.
    std::size_t too_deep_at() const {
        size_t depth = 0;
        bool in_string = false;
        for (size_t i = 0; i < text_.size(); ++i) {
            const uint8_t c = text_[i];
            if (in_string) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                if (++depth > JSON_DEPTH_MAX)
                    return i;
            } else if (c == '}' || c == ']') {
                --depth;
            }
        }
        return text_.size();
    }

    std::string place_of(std::size_t position) const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < position && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    const std::vector<uint8_t>& text_;
    std::vector<std::string>* duplicates_;
    size_t listed_ = 0;    // duplicates listed one by one
    size_t unlisted_ = 0;  // those past them, counted only
    json root_;
    std::vector<Level> levels_;
    std::string fault_;
};

}  // namespace

bool parse_json(const std::vector<uint8_t>& text, json* doc, std::string* fault,
                std::vector<std::string>* duplicate_keys, size_t* unlisted_duplicates) {
    Builder builder(text, duplicate_keys);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
        *fault = builder.fault();
        return false;
    }
    // The library's reader takes a NUL byte for the end of the text, so a NUL after the
    // document would hide whatever follows it. No JSON text holds one (strings escape it).
    auto nul = std::find(text.begin(), text.end(), uint8_t{0});
    if (nul != text.end()) {
        *fault =
            "syntax error while parsing value - a NUL byte after the document; expected "
            "end of input at " +
            builder.place(static_cast<size_t>(nul - text.begin()));
        return false;
    }
    builder.finish_duplicates();
    if (unlisted_duplicates != nullptr)
        *unlisted_duplicates = builder.unlisted();
    *doc = std::move(builder.root());
    return true;
}
