#include "zoxtool/signing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/check/package_check.h"
#include "lib/signature/signature.h"
#include "platform/file_io.h"
#include "platform/new_file.h"
#include "zoxtool/inputs.h"
#include "zoxtool/output.h"
#include "zoxtool/pkcs11.h"
#include "zoxtool/report.h"

namespace zoxtool {

namespace {

// A run's failure: one line naming the file or value at fault, and the status.
int fail(const Command& cmd, const Options& o, const std::string& message, int status) {
    print_error("zoxtool: " + message + "\n");
    if (o.json)
        print_json(Json{{"schema_version", SCHEMA_VERSION},
                        {"tool_version", tool_version()},
                        {"command", cmd.name},
                        {"result", status == EXIT_FAILED ? "failed" : "unreadable"},
                        {"exit_status", status},
                        {"error", message}},
                   report_stream(o));
    return status;
}

std::optional<std::vector<uint8_t>> read_bytes(const std::string& path, std::string* error) {
    std::vector<uint8_t> bytes;
    std::string cause;
    if (!platform::file_exists(path)) {
        *error = path + ": no such file";
        return std::nullopt;
    }
    if (!platform::read_file(path, &bytes, &cause)) {
        *error = path + ": cannot read: " + cause;
        return std::nullopt;
    }
    return bytes;
}

// The passphrase of an encrypted key: from the environment variable --passphrase-env
// names, or the first line of --passphrase-file; never from the command line, where the
// process list shows it. `*error` set when one was asked for and cannot be had.
std::optional<std::string> passphrase(const Options& o, std::string* error) {
    if (o.passphrase_env) {
        const char* v = std::getenv(o.passphrase_env->c_str());
        if (v == nullptr) {
            *error = "--passphrase-env " + *o.passphrase_env + ": no such environment variable";
            return std::nullopt;
        }
        return std::string(v);
    }
    if (o.passphrase_file) {
        std::optional<std::vector<uint8_t>> bytes = read_bytes(*o.passphrase_file, error);
        if (!bytes)
            return std::nullopt;
        std::string text(bytes->begin(), bytes->end());
        const size_t end = text.find_first_of("\r\n");
        if (end != std::string::npos)
            text.resize(end);
        return text;
    }
    return std::nullopt;
}

// The private key of --key, or nothing with the line at fault in `*error`.
std::optional<platform::EcPrivateKey> private_key(const Options& o, const std::string& path,
                                                  std::string* error) {
    std::string cause;
    std::optional<std::string> pass = passphrase(o, &cause);
    if (!cause.empty()) {
        *error = cause;
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> text = read_bytes(path, error);
    if (!text)
        return std::nullopt;
    platform::EcPrivateKey key;
    bool encrypted = false;
    if (!key.read_pem(*text, pass ? &*pass : nullptr, &encrypted, &cause)) {
        *error =
            path + ": " + cause +
            (encrypted && !pass ? " (give --passphrase-env VAR or --passphrase-file FILE)" : "");
        return std::nullopt;
    }
    return key;
}

bool write_new(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    Written w;
    if (write_output(path, bytes.data(), bytes.size(), platform::LinkPolicy::follow, w))
        return true;
    *error = w.errors.empty() ? path + ": cannot write" : w.errors.front();
    return false;
}

}  // namespace

std::optional<int32_t> parse_counter(const std::string& text) {
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) ||
        v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<std::vector<platform::EcPoint>> read_pubkeys(const std::vector<std::string>& files,
                                                           std::string* error) {
    std::vector<platform::EcPoint> keys;
    for (const std::string& f : files) {
        std::optional<std::vector<uint8_t>> bytes = read_bytes(f, error);
        if (!bytes) {
            *error = "--pubkey " + *error;
            return std::nullopt;
        }
        std::string cause;
        std::optional<platform::EcPoint> p = platform::read_public_key(*bytes, &cause);
        if (!p) {
            *error = "--pubkey " + f + ": " + cause;
            return std::nullopt;
        }
        keys.push_back(*p);
    }
    return keys;
}

int run_sign(const Command& cmd, const Options& o) {
    const std::string& package_path = o.args[0];
    const int modes =
        int{o.key.has_value()} + int{o.signature.has_value()} + int{o.digest_out.has_value()};
    if (modes != 1)
        return usage_error(cmd, o, "give one of --key KEY, --signature FILE and --digest-out FILE");
    if (o.digest_out && (o.output || o.detached))
        return usage_error(cmd, o, "--digest-out writes the digest alone: no -o or --detached");
    if (!o.digest_out && !o.output == !o.detached)
        return usage_error(cmd, o, "give one of -o OUT and --detached SIG");
    // A token's key is named, not read: its public part comes from --pubkey, and what the
    // token signs is checked against it.
    const bool hsm = o.key && o.key->rfind("pkcs11:", 0) == 0;
    if ((o.signature || o.digest_out || hsm) && o.pubkeys.size() != 1)
        return usage_error(cmd, o,
                           std::string(o.signature ? "--signature"
                                       : hsm       ? "--key pkcs11:"
                                                   : "--digest-out") +
                               " needs the signer's public key: --pubkey FILE, once");
    int32_t counter = 0;
    if (o.counter) {
        std::optional<int32_t> c = parse_counter(*o.counter);
        if (!c)
            return usage_error(cmd, o, "--counter " + *o.counter + ": not a signed 32-bit number");
        counter = *c;
    }
    const std::string out_path = o.output ? *o.output : o.detached ? *o.detached : *o.digest_out;
    const std::string out_option = o.output ? "-o" : o.detached ? "--detached" : "--digest-out";
    Inputs inputs;
    inputs.add(package_path, "the package");
    if (o.key && !hsm)
        inputs.add(*o.key, "the key");
    if (o.signature)
        inputs.add(*o.signature, "the signature");
    for (const std::string& p : o.pubkeys) inputs.add(p, "the public key");
    if (o.passphrase_file)
        inputs.add(*o.passphrase_file, "the passphrase file");
    std::string clash = inputs.clash(out_option, out_path, platform::LinkPolicy::follow);
    if (!clash.empty())
        return usage_error(cmd, o, clash);

    std::string error;
    std::optional<std::vector<uint8_t>> bytes = read_bytes(package_path, &error);
    if (!bytes)
        return fail(cmd, o, error, EXIT_UNREADABLE);
    // Only a sound package is signed: a signature over damaged bytes would vouch for them.
    PackageReport r = check_package(bytes->data(), bytes->size(), PackageOptions{});
    if (r.outcome() != Outcome::ok) {
        std::string why = "not a sound package";
        for (const Check& c : r.checks) {
            if (c.outcome != Outcome::ok && c.outcome != Outcome::skipped &&
                c.outcome != Outcome::warning) {
                why = c.name + ": " + c.message;
                break;
            }
        }
        return fail(cmd, o, package_path + ": cannot sign it: " + why,
                    r.outcome() == Outcome::unreadable ? EXIT_UNREADABLE : EXIT_FAILED);
    }
    const size_t package_size = VELA_OTA_HDR_SIZE + size_t{r.header.size_package};

    std::optional<platform::EcPrivateKey> key;
    platform::EcPoint point{};
    if (o.key && !hsm) {
        key = private_key(o, *o.key, &error);
        if (!key)
            return fail(cmd, o, error, EXIT_UNREADABLE);
        point = key->public_point();
    } else {
        std::optional<std::vector<platform::EcPoint>> keys = read_pubkeys(o.pubkeys, &error);
        if (!keys)
            return fail(cmd, o, error, EXIT_UNREADABLE);
        point = keys->front();
    }
    const KeyId id = key_id_of(point);
    for (const SignatureBlock& b : r.signature_blocks.blocks) {
        if (b.key_id == id)
            return fail(cmd, o,
                        package_path + ": already carries a block by this key (at " +
                            std::to_string(b.offset) + "); sign the package without it",
                        EXIT_FAILED);
    }
    const auto fields = signed_fields(id, counter);
    const platform::Sha256Digest digest =
        signing_digest(platform::sha256(bytes->data(), package_size), fields.data());

    std::vector<uint8_t> block;
    if (o.digest_out) {
        if (!write_new(*o.digest_out, std::vector<uint8_t>(digest.begin(), digest.end()), &error))
            return fail(cmd, o, error, EXIT_UNREADABLE);
        // The digest on standard output (--digest-out -) has it to itself.
        std::FILE* reports = is_stdout(*o.digest_out) ? stderr : stdout;
        if (!o.quiet && !o.json)
            print("digest to sign: " + *o.digest_out + " (32 bytes, SHA-256, key id " +
                      key_id_hex(id) + ", counter " + std::to_string(counter) + ")\n",
                  reports);
        if (o.json)
            print_json(Json{{"schema_version", SCHEMA_VERSION},
                            {"tool_version", tool_version()},
                            {"command", cmd.name},
                            {"file", package_path},
                            {"digest_out", *o.digest_out},
                            {"key_id", key_id_hex(id)},
                            {"counter", counter},
                            {"result", "ok"},
                            {"exit_status", EXIT_OK}},
                       reports);
        return EXIT_OK;
    }
    if (key) {
        platform::EcSignature sig{};
        if (!key->sign(digest, &sig, &error))
            return fail(cmd, o, *o.key + ": " + error, EXIT_UNREADABLE);
        block = encode_block(id, counter, sig);
    } else {
        std::optional<std::vector<uint8_t>> sig_bytes;
        std::string source;
        if (hsm) {
            std::optional<std::string> unused;
            source = uri_without_pin(*o.key, &unused);
            std::optional<std::string> pin = passphrase(o, &error);
            if (!error.empty())
                return fail(cmd, o, error, EXIT_UNREADABLE);
            sig_bytes = pkcs11_sign(*o.key, pin ? &*pin : nullptr, digest, &error);
            if (!sig_bytes)
                return fail(cmd, o, "--key " + source + ": " + error, EXIT_UNREADABLE);
        } else {
            source = *o.signature;
            sig_bytes = read_bytes(*o.signature, &error);
            if (!sig_bytes)
                return fail(cmd, o, error, EXIT_UNREADABLE);
        }
        std::optional<platform::EcSignature> sig = signature_from_bytes(*sig_bytes);
        if (!sig)
            return fail(cmd, o, source + ": not an ECDSA P-256 signature (DER, or 64 bytes r || s)",
                        EXIT_UNREADABLE);
        // Checked before it is attached: a wrong file, key or counter shows here, not on
        // the device.
        if (!platform::ecdsa_p256_verify(point, digest, *sig))
            return fail(cmd, o,
                        source + ": the signature does not verify with --pubkey " +
                            o.pubkeys.front() + " for this package and counter " +
                            std::to_string(counter),
                        EXIT_FAILED);
        block = encode_block(id, counter, *sig);
    }
    std::vector<uint8_t> out;
    if (o.output) {
        out = std::move(*bytes);
        out.insert(out.end(), block.begin(), block.end());
    } else {
        out = block;
    }
    if (!write_new(out_path, out, &error))
        return fail(cmd, o, error, EXIT_UNREADABLE);
    if (o.json) {
        print_json(Json{{"schema_version", SCHEMA_VERSION},
                        {"tool_version", tool_version()},
                        {"command", cmd.name},
                        {"file", package_path},
                        {"output", out_path},
                        {"detached", o.detached.has_value()},
                        {"algorithm", "ecdsa-p256-sha256"},
                        {"key_id", key_id_hex(id)},
                        {"counter", counter},
                        {"result", "ok"},
                        {"exit_status", EXIT_OK}},
                   report_stream(o));
    } else if (!o.quiet) {
        print((o.output ? "signed package: " : "detached signature: ") + out_path +
                  " (ECDSA P-256, key id " + key_id_hex(id) + ", counter " +
                  std::to_string(counter) + ")\n",
              report_stream(o));
    }
    return EXIT_OK;
}

int run_keygen(const Command& cmd, const Options& o) {
    const std::string& path = o.args[0];
    std::string error;
    std::optional<std::string> pass = passphrase(o, &error);
    if (!error.empty())
        return fail(cmd, o, error, EXIT_UNREADABLE);
    if (is_stdout(path))
        return usage_error(cmd, o, path + ": a private key is written to a file only");
    platform::EcPrivateKey key;
    if (!key.generate(&error))
        return fail(cmd, o, error, EXIT_UNREADABLE);
    const std::string pem = key.private_pem(pass ? &*pass : nullptr);
    if (pem.empty())
        return fail(cmd, o,
                    pass ? "this zoxtool cannot encrypt a key (the Windows build has CNG, not "
                           "libcrypto): make it without a passphrase, or with the POSIX build"
                         : "the system could not write the key",
                    EXIT_UNREADABLE);
    if (!platform::create_new_file(path, pem.data(), pem.size(), true, &error))
        return fail(cmd, o, path + ": " + error, EXIT_UNREADABLE);
    const KeyId id = key_id_of(key.public_point());
    if (o.json) {
        print_json(Json{{"schema_version", SCHEMA_VERSION},
                        {"tool_version", tool_version()},
                        {"command", cmd.name},
                        {"output", path},
                        {"encrypted", pass.has_value()},
                        {"key_id", key_id_hex(id)},
                        {"result", "ok"},
                        {"exit_status", EXIT_OK}});
    } else if (!o.quiet) {
        print("private key: " + path + (pass ? " (encrypted)" : "") + ", key id " + key_id_hex(id) +
              "\n");
    }
    return EXIT_OK;
}

namespace {

std::string c_array(const char* name, const uint8_t* p, size_t n) {
    std::string s =
        "static const unsigned char " + std::string(name) + "[" + std::to_string(n) + "] = {";
    char hex[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "0x%02x", p[i]);
        s += (i % 12 == 0 ? "\n    " : " ") + std::string(hex) + (i + 1 < n ? "," : "");
    }
    return s + "\n};\n";
}

}  // namespace

int run_pubkey(const Command& cmd, const Options& o) {
    const std::string format = o.format.value_or("pem");
    if (format != "pem" && format != "der" && format != "c")
        return usage_error(cmd, o, "--format " + format + ": give pem, der or c");
    const std::string& path = o.args[0];
    if (o.output) {
        Inputs inputs;
        inputs.add(path, "the key");
        std::string clash = inputs.clash("-o", *o.output, platform::LinkPolicy::follow);
        if (!clash.empty())
            return usage_error(cmd, o, clash);
    }
    std::string error;
    std::optional<std::vector<uint8_t>> text = read_bytes(path, &error);
    if (!text)
        return fail(cmd, o, error, EXIT_UNREADABLE);
    std::optional<platform::EcPoint> point = platform::read_public_key(*text, &error);
    if (!point && (o.passphrase_env || o.passphrase_file)) {
        std::optional<platform::EcPrivateKey> key = private_key(o, path, &error);
        if (key)
            point = key->public_point();
    } else if (!point) {
        error = path + ": " + error +
                (error.find("encrypted") != std::string::npos
                     ? ", or its passphrase: --passphrase-env VAR or --passphrase-file FILE"
                     : "");
    }
    if (!point)
        return fail(cmd, o, error, EXIT_UNREADABLE);
    std::vector<uint8_t> out;
    if (format == "pem") {
        const std::string pem = platform::public_key_pem(*point);
        out.assign(pem.begin(), pem.end());
    } else if (format == "der") {
        out = platform::public_key_der(*point);
    } else {
        const KeyId id = key_id_of(*point);
        const std::string c =
            "/* The public key signed packages are checked with: ECDSA P-256, the uncompressed\n"
            "   point 04 || X || Y. Its key id, the SHA-256 of the point, is\n   " +
            key_id_hex(id) + ". */\n" + c_array("sorva_signing_key", point->data(), point->size()) +
            c_array("sorva_signing_key_id", id.data(), id.size());
        out.assign(c.begin(), c.end());
    }
    if (!write_new(o.output.value_or("-"), out, &error))
        return fail(cmd, o, error, EXIT_UNREADABLE);
    return EXIT_OK;
}

}  // namespace zoxtool
