#include "lib/config/json_reader.h"

#include <utility>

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
            std::string where = path();
            duplicates_->push_back((where.empty() ? "the top level" : where) + ": " +
                                   json(k).dump(-1, ' ', false, json::error_handler_t::replace) +
                                   " is given twice; the last value counts");
        }
        level.key = k;
        return true;
    }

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
                out += level.key;
            }
        }
        return out;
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
    json root_;
    std::vector<Level> levels_;
    std::string fault_;
};

}  // namespace

bool parse_json(const std::vector<uint8_t>& text, json* doc, std::string* fault,
                std::vector<std::string>* duplicate_keys) {
    Builder builder(text, duplicate_keys);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
        *fault = builder.fault();
        return false;
    }
    *doc = std::move(builder.root());
    return true;
}
