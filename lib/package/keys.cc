#include "lib/package/keys.h"

#include "lib/package/package_format.h"
#include "platform/file_io.h"

namespace sorva_core {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string key_from_hex(const std::string& text, size_t n, std::vector<uint8_t>* out) {
    if (text.size() != 2 * n) {
        return "not " + std::to_string(2 * n) + " hexadecimal digits but " +
               std::to_string(text.size()) + " characters";
    }
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return "character " + std::to_string(hi < 0 ? 2 * i + 1 : 2 * i + 2) +
                   " is no hexadecimal digit";
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *out = std::move(bytes);
    return {};
}

std::string key_from_file(const std::vector<uint8_t>& bytes, size_t n, std::vector<uint8_t>* out) {
    size_t len = bytes.size();
    if (len == n + 1 && bytes[n] == '\n') {
        len = n;
    } else if (len == n + 2 && bytes[n] == '\r' && bytes[n + 1] == '\n') {
        len = n;
    }
    if (len != n) {
        return "it holds " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(n) +
               " (the raw bytes, or as many characters and at most one line end)";
    }
    out->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
}

std::string key_from_environment(const std::string& value, size_t n, std::vector<uint8_t>* out) {
    if (value.size() == n) {
        out->assign(value.begin(), value.end());
        return {};
    }
    if (value.size() == 2 * n)
        return key_from_hex(value, n, out);
    return "it holds " + std::to_string(value.size()) + " characters, not " + std::to_string(n) +
           " (or " + std::to_string(2 * n) + " hexadecimal digits)";
}

const KeyPart KEY_PART = {"key", "key", VELA_OTA_KEY_SIZE, "-k", "ZOX_KEY", "ZOX_KEY_FILE"};
const KeyPart IV_PART = {"IV", "iv", VELA_OTA_IV_SIZE, "-i", "ZOX_IV", "ZOX_IV_FILE"};

KeyEnvironment key_environment(const KeyPart& part,
                               const std::function<const char*(const char*)>& lookup) {
    KeyEnvironment env;
    const char* value = lookup(part.env);
    const char* file = lookup(part.env_file);
    if (value != nullptr && *value != '\0')
        env.value = value;
    if (file != nullptr && *file != '\0')
        env.file = file;
    return env;
}

namespace {

KeyChoice failed(KeyFault fault, std::string error) {
    KeyChoice c;
    c.fault = fault;
    c.error = std::move(error);
    return c;
}

// Why a choice failed, `why` being the fault of the value read from `where`; empty passes.
KeyChoice checked(std::string why, const std::string& where, std::vector<uint8_t> bytes) {
    if (!why.empty())
        return failed(KeyFault::usage, where + ": " + why);
    KeyChoice c;
    c.bytes = std::move(bytes);
    return c;
}

// A key file named by `where` (an option or a variable and the path).
KeyChoice from_file(const KeyPart& part, const std::string& path, const std::string& where) {
    std::vector<uint8_t> bytes, out;
    std::string error;
    if (!platform::read_small_input(path, KEY_FILE_MAX, key_pipe_limit(part.size), &bytes, &error))
        return failed(KeyFault::unreadable, where + ": cannot read: " + error);
    std::string why = key_from_file(bytes, part.size, &out);
    return checked(why, where, std::move(out));
}

KeyChoice from_command_line(const KeyPart& part, const KeySources& given) {
    const std::string stem = part.stem;
    if (given.text) {
        if (given.text->size() != part.size) {
            return failed(KeyFault::usage, std::string(part.text_option) + ": the " + part.what +
                                               " must be " + std::to_string(part.size) +
                                               " characters, not " +
                                               std::to_string(given.text->size()));
        }
        KeyChoice c;
        c.bytes.assign(given.text->begin(), given.text->end());
        return c;
    }
    if (given.hex) {
        std::vector<uint8_t> out;
        std::string why = key_from_hex(*given.hex, part.size, &out);
        return checked(why, "--" + stem + "-hex", std::move(out));
    }
    return from_file(part, *given.file, "--" + stem + "-file " + *given.file);
}

KeyChoice from_environment(const KeyPart& part, const KeyEnvironment& env) {
    if (env.value && env.file) {
        return failed(KeyFault::usage, std::string(part.env) + " and " + part.env_file +
                                           " are both set: set one of them");
    }
    if (env.file)
        return from_file(part, *env.file, std::string(part.env_file) + " " + *env.file);
    if (env.value) {
        std::vector<uint8_t> out;
        std::string why = key_from_environment(*env.value, part.size, &out);
        return checked(why, part.env, std::move(out));
    }
    return {};
}

}  // namespace

KeyChoice choose_key_part(const KeyPart& part, const KeySources& given, const KeyEnvironment& env) {
    const int sources = (given.text ? 1 : 0) + (given.file ? 1 : 0) + (given.hex ? 1 : 0);
    if (sources > 1) {
        return failed(KeyFault::usage, std::string("give the ") + part.what +
                                           " once: " + part.text_option + ", --" + part.stem +
                                           "-file and --" + part.stem + "-hex are alternatives");
    }
    return sources == 1 ? from_command_line(part, given) : from_environment(part, env);
}

KeyMaterial choose_keys(const KeySources& key, const KeySources& iv, const KeyEnvironment& key_env,
                        const KeyEnvironment& iv_env) {
    KeyMaterial m;
    KeyChoice k = choose_key_part(KEY_PART, key, key_env);
    KeyChoice v = k.fault == KeyFault::none ? choose_key_part(IV_PART, iv, iv_env) : KeyChoice{};
    for (KeyChoice* c : {&k, &v}) {
        if (c->fault != KeyFault::none) {
            m.fault = c->fault;
            m.error = std::move(c->error);
            return m;
        }
    }
    if (k.bytes.empty() != v.bytes.empty()) {
        m.fault = KeyFault::usage;
        m.error =
            "a key and an IV go together: -k KEY and -i IV, or their --*-file, --*-hex, "
            "ZOX_KEY/ZOX_IV and ZOX_KEY_FILE/ZOX_IV_FILE forms";
        return m;
    }
    m.key = std::move(k.bytes);
    m.iv = std::move(v.bytes);
    return m;
}

}  // namespace sorva_core
