#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "zoxtool/pkcs11.h"

extern char** environ;

namespace zoxtool {

namespace {

// A private directory for the digest, the signature and the child's messages, removed
// with everything in it when the signing is over.
struct WorkDir {
    std::string path;
    ~WorkDir() {
        if (path.empty())
            return;
        for (const char* f : {"/digest", "/signature", "/messages"}) ::unlink((path + f).c_str());
        ::rmdir(path.c_str());
    }
};

// The last line the child wrote that says something, for the one line of the error.
std::string last_line(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::read_file(path, &bytes, &error))
        return {};
    std::string text(bytes.begin(), bytes.end()), line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(at, end - at);
        if (!l.empty() && l.find("Engine \"pkcs11\" set") == std::string::npos)
            line = l;
        at = end + 1;
    }
    return line.size() > 200 ? line.substr(0, 200) : line;
}

}  // namespace

std::optional<std::vector<uint8_t>> pkcs11_sign(const std::string& uri_given,
                                                const std::string* pin_given,
                                                const platform::Sha256Digest& digest,
                                                std::string* error) {
    std::optional<std::string> pin;
    const std::string uri = uri_without_pin(uri_given, &pin);
    if (pin_given != nullptr)
        pin = *pin_given;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zoxtool-pkcs11-XXXXXX";
    WorkDir dir;
    if (::mkdtemp(templ.data()) == nullptr) {
        *error = "cannot make a private directory in " + templ.substr(0, templ.rfind('/')) + ": " +
                 std::strerror(errno);
        return std::nullopt;
    }
    dir.path = templ;
    std::string cause;
    if (!platform::write_file(dir.path + "/digest", digest.data(), digest.size(),
                              platform::LinkPolicy::replace, &cause)) {
        *error = "cannot write the digest: " + cause;
        return std::nullopt;
    }
    const char* program = std::getenv("ZOX_OPENSSL");
    std::vector<std::string> args = {program != nullptr && *program != '\0' ? program : "openssl",
                                     "pkeyutl",
                                     "-engine",
                                     "pkcs11",
                                     "-keyform",
                                     "engine",
                                     "-inkey",
                                     uri,
                                     "-sign",
                                     "-in",
                                     dir.path + "/digest",
                                     "-out",
                                     dir.path + "/signature"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ZOXTOOL_PKCS11_PIN=", 19) != 0)
            env.push_back(*e);
    }
    if (pin) {
        env.push_back("ZOXTOOL_PKCS11_PIN=" + *pin);
        args.insert(args.end(), {"-passin", "env:ZOXTOOL_PKCS11_PIN"});
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string messages = dir.path + "/messages";
    const pid_t child = ::fork();
    if (child < 0) {
        *error = std::string("cannot start openssl: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (child == 0) {
        // No prompt can wait for a PIN on a terminal: standard input is /dev/null.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(127);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = WIFEXITED(status) && WEXITSTATUS(status) == 127
                                    ? std::string("cannot run ") + argv[0]
                                    : last_line(messages);
        *error = "the pkcs11 engine could not sign" + (why.empty() ? "" : ": " + why);
        return std::nullopt;
    }
    std::vector<uint8_t> sig;
    if (!platform::read_file(dir.path + "/signature", &sig, &cause)) {
        *error = "the pkcs11 engine wrote no signature: " + cause;
        return std::nullopt;
    }
    return sig;
}

}  // namespace zoxtool
