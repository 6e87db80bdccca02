/*
 * A recursive descent parser that fills a Value in place. parseValue picks the branch from the
 * first character after blanks, and calls itself for the members of objects and arrays. position_
 * is the cursor all steps share; a false from any of them passes straight up to read(), and the
 * Value may then be partly filled. Use a new Reader and a fresh Value for each text, since neither
 * is reset.
 */
#pragma once
// A small JSON reader for test data in the Qt-free cross build of the Windows platform backend (Qt is
// not available for MinGW here). It reads standard JSON into a tree; \u escapes outside ASCII and numbers
// beyond what a double holds are outside its scope, and any input it cannot read yields false.

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace minijson {

// kind tells which field holds the value; the others keep their defaults.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    // Member lookup; a missing member or a non-object reads as null.
    const Value &operator[](const std::string &name) const {
        // Static, so the returned reference stays valid and lookups can be chained:
        // value["a"]["b"] is null when "a" is missing.
        static const Value null;
        const auto found = object.find(name);
        return kind == Kind::Object && found != object.end() ? found->second : null;
    }
};

class Reader {
  public:
    // Only a view is kept, so the text must outlive the reader.
    explicit Reader(std::string_view text) : text_(text) {}

    // Only blanks may follow the value: "[1] " is read, "[1] x" is refused.
    bool read(Value &value) { return parseValue(value, 0) && (skipSpace(), position_ == text_.size()); }

  private:
    // Bounds the recursion and so the stack. The outermost value has depth 0, so 65 nested arrays
    // are read and 66 are refused.
    static constexpr int kMaxDepth = 64;

    void skipSpace() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\n' ||
                                            text_[position_] == '\r' || text_[position_] == '\t'))
            ++position_;
    }

    bool consume(std::string_view word) {
        // Near the end substr gives a shorter view, which simply does not match. The cursor moves
        // only on a match, so the caller can try another word.
        if (text_.substr(position_, word.size()) != word) return false;
        position_ += word.size();
        return true;
    }

    bool parseString(std::string &out) {
        if (!consume("\"")) return false;
        out.clear();
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (position_ >= text_.size()) return false;
            const char escaped = text_[position_++];
            switch (escaped) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (position_ + 4 > text_.size()) return false;
                const std::string digits(text_.substr(position_, 4));
                char *end = nullptr;
                const long code = std::strtol(digits.c_str(), &end, 16);
                if (end != digits.c_str() + 4 || code > 0x7F) return false;
                out += static_cast<char>(code);
                position_ += 4;
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool parseValue(Value &value, int depth) {
        if (depth > kMaxDepth) return false;
        skipSpace();
        if (position_ >= text_.size()) return false;
        const char c = text_[position_];
        if (c == '"') {
            value.kind = Value::Kind::String;
            return parseString(value.string);
        }
        if (c == '{') {
            ++position_;
            value.kind = Value::Kind::Object;
            skipSpace();
            if (consume("}")) return true;
            // After a comma a new name is required, so {"a":1,} fails in parseString at the brace.
            for (;;) {
                skipSpace();
                std::string name;
                if (!parseString(name)) return false;
                skipSpace();
                if (!consume(":") || !parseValue(value.object[name], depth + 1)) return false;
                skipSpace();
                if (consume("}")) return true;
                if (!consume(",")) return false;
            }
        }
        if (c == '[') {
            ++position_;
            value.kind = Value::Kind::Array;
            skipSpace();
            if (consume("]")) return true;
            for (;;) {
                // The element is added first and parsed in place; the recursion only grows the
                // element's own array, so the reference from back() stays valid.
                value.array.emplace_back();
                if (!parseValue(value.array.back(), depth + 1)) return false;
                skipSpace();
                if (consume("]")) return true;
                if (!consume(",")) return false;
            }
        }
        if (consume("true")) {
            value.kind = Value::Kind::Bool;
            value.boolean = true;
            return true;
        }
        if (consume("false")) {
            value.kind = Value::Kind::Bool;
            return true;
        }
        // kind is left alone, which is Null in a fresh Value.
        if (consume("null")) return true;
        // strtod needs a terminated string, which a view does not promise, hence the copy; a
        // number has to fit in its 64 characters. For "12.5, 3]" strtod stops at the comma and the
        // cursor moves by 4.
        const std::string rest(text_.substr(position_, 64));
        char *end = nullptr;
        value.number = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) return false;
        value.kind = Value::Kind::Number;
        position_ += static_cast<std::size_t>(end - rest.c_str());
        return true;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace minijson
