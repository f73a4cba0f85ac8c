// zoxtool build: tarvik's images of a configuration, made in process by the library and
// written whole or not at all.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/package/package.h"
#include "platform/file_io.h"
#include "platform/lock.h"
#include "platform/path.h"
#include "sorva/image.h"
#include "zoxtool/commands.h"
#include "zoxtool/output.h"
#include "zoxtool/report.h"

namespace zoxtool {

namespace {

// SOURCE_DATE_EPOCH as quilver reads it: a value that is no number of seconds is ignored,
// with a warning.
std::optional<int64_t> source_date_epoch() {
    std::string ignored;
    std::optional<int64_t> value = read_source_date_epoch(&ignored);
    if (!ignored.empty()) {
        print_error("zoxtool: SOURCE_DATE_EPOCH \"" + ignored +
                    "\" is not a number of seconds; ignored\n");
    }
    return value;
}

bool is_unreadable(const std::string& code) {
    return code == fault_code(Fault::cannot_read) || code == fault_code(Fault::no_such_file) ||
           code == fault_code(Fault::config_unreadable);
}

// The first problem that fails the plan: an error, or with --strict anything.
const sorva::Problem* first_failure(const sorva::Plan& plan) {
    for (const sorva::Problem& p : plan.problems)
        if (p.error)
            return &p;
    return plan.problems.empty() ? nullptr : &plan.problems.front();
}

// Whether two outputs that need not exist yet are one name: "out/x" and "out\\x" on
// Windows, "./x" and "x" anywhere. The file system cannot be asked before DIR is made.
bool same_name(const std::string& a, const std::string& b) {
    return fs_path(a).lexically_normal() == fs_path(b).lexically_normal() ||
           platform::same_file_name(a, b);
}

// Every image (and the manifest, when one is asked for: `manifest`, its path and text)
// opened under its temporary name and written, and only then all of them given their names
// together (commit_together), so a build that fails anywhere, or whose last rename is
// refused, leaves what DIR held as it was. Runs that write these names into DIR (zoxtool
// build, tarvik) take turns for that step by the directory's lock, so the set on disk is
// always one run's.
std::string write_images(const std::vector<sorva::Image>& images, BuildReport& r,
                         const std::optional<std::pair<std::string, std::string>>& manifest) {
    std::vector<std::unique_ptr<platform::OutputFile>> files;
    platform::StaleTempSweep sweep;
    std::string error;
    const auto add = [&](const std::string& path, const uint8_t* data, size_t n) {
        files.push_back(std::make_unique<platform::OutputFile>());
        return files.back()->open(path, platform::LinkPolicy::replace, &error) &&
               files.back()->write(data, n, &error);
    };
    for (size_t i = 0; i < images.size(); ++i) {
        if (!add(r.images[i].path, images[i].bytes.data(), images[i].bytes.size()))
            return "cannot write " + r.images[i].path + ": " + error;
    }
    if (manifest) {
        const auto* text = reinterpret_cast<const uint8_t*>(manifest->second.data());
        if (!add(manifest->first, text, manifest->second.size()))
            return "cannot write the manifest " + manifest->first + ": " + error;
    }
    if (files.empty())
        return {};
    const std::string dir = platform::dir_name(files.front()->target());
    platform::LockWait wait;
    wait.notice = [&dir] {
        print_error("zoxtool: waiting for another run writing images in " + dir + "\n");
    };
    platform::DirectoryLock lock;
    switch (lock.acquire(dir, wait, &error)) {
        case platform::DirectoryLock::Outcome::held:
            break;
        case platform::DirectoryLock::Outcome::unsupported:
            // A file system that locks nothing: the images are still replaced together.
            print_error("zoxtool: warning: the directory " + dir + " cannot be locked here (" +
                        error + "); runs that share it do not take turns\n");
            break;
        case platform::DirectoryLock::Outcome::timed_out:
            return "another run kept the directory " + dir + " locked for " +
                   std::to_string(static_cast<int>(wait.limit_seconds)) + " s; gave up waiting";
        case platform::DirectoryLock::Outcome::stopped:
        case platform::DirectoryLock::Outcome::failed:
            return "cannot lock the directory " + dir + ": " + error;
    }
    // Under the lock: what a killed run left is swept only where no live run keeps an
    // earlier image aside for its own commit.
    for (const BuildReport::Image& i : r.images) sweep.remove_for(i.path);
    std::vector<platform::OutputFile*> all;
    for (auto& f : files) all.push_back(f.get());
    if (!platform::commit_together(all, &error))
        return "cannot write the images: " + error;
    return {};
}

}  // namespace

int run_build(const Command& cmd, const Options& o) {
    const std::string& file = o.args[0];
    Output out(cmd, o);
    BuildReport r;
    r.config = file;
    r.dir = o.output.value_or(".");
    r.strict = o.strict;
    r.relative_to_config = o.relative_to_config;
    auto finish = [&](Outcome outcome) {
        r.outcome = outcome;
        if (outcome != Outcome::ok)
            r.images.clear();
        out.add(build_text(r, out.style(file)), build_json(r), exit_status_of(outcome));
        return out.finish();
    };
    auto stop = [&](const sorva::Error& e) {
        r.fault = e.code();
        r.error = e.what();
        return finish(is_unreadable(e.code()) ? Outcome::unreadable : Outcome::failed);
    };

    std::optional<uint64_t> max_image_size;
    if (o.max_image_size) {
        max_image_size = size_option(*o.max_image_size);
        if (!max_image_size) {
            return usage_error(cmd, o,
                               "--max-image-size " + *o.max_image_size +
                                   ": not a size (1024K, 4194304 or 0x400000)");
        }
    }
    const std::optional<int64_t> epoch = source_date_epoch();
    std::optional<sorva::Configuration> config;
    try {
        config = sorva::load_configuration(file, o.relative_to_config);
    } catch (const sorva::Error& e) {
        out.unreadable(file, e.what(), Fault::config_unreadable);
        return out.finish();
    }
    const sorva::Plan plan = sorva::plan(*config, o.strict);
    // zoxtool build goes through the public API as any caller would; its report keeps the
    // problems in the words of the other commands' reports, which print the library's own.
    for (const sorva::Problem& p : plan.problems)
        r.problems.push_back({p.error, p.entry, p.topic, p.code, p.message, p.line, p.column});
    r.hints = plan.hints;
    if (!plan.ok) {
        const sorva::Problem* p = first_failure(plan);
        r.fault = p != nullptr ? p->code : fault_code(Fault::config_structure);
        r.error = plan.tarvik_fails
                      ? "tarvik would refuse or fail; nothing written"
                      : "--strict counts " + std::to_string(plan.warnings) + " warning" +
                            (plan.warnings == 1 ? "" : "s") + " as failures; nothing written";
        return finish(Outcome::failed);
    }
    std::vector<sorva::Image> images;
    try {
        sorva::ImageOptions options{epoch, o.strict};
        if (max_image_size)
            options.max_image_size = *max_image_size;
        images = sorva::build_image(*config, plan, options);
    } catch (const sorva::Error& e) {
        return stop(e);
    }

    for (const sorva::Image& i : images) {
        const std::string path = o.output ? platform::join_path(*o.output, i.name) : i.name;
        r.images.push_back({i.name, path, i.bytes.size(), i.crc32, i.sha256});
    }
    // An image never replaces an input of the build, whatever DIR is.
    std::vector<std::string> inputs = {file};
    for (const sorva::Partition& p : config->partitions()) inputs.push_back(p.firmware);
    for (const BuildReport::Image& i : r.images) {
        // Known before anything is written, so one image cannot be named while another
        // fails to take its place.
        const std::string kind = platform::non_regular_kind(i.path);
        if (!kind.empty()) {
            r.fault = fault_code(Fault::output_name);
            r.error = i.path + " is " + kind + ", not a file an image can replace; nothing written";
            return finish(Outcome::failed);
        }
        for (const std::string& in : inputs) {
            if (same_file(i.path, in)) {
                r.fault = fault_code(Fault::output_name);
                r.error =
                    "the image " + i.path + " would replace the input " + in + "; nothing written";
                return finish(Outcome::failed);
            }
        }
    }
    if (o.manifest) {
        // The manifest is one more output: never an input, an image or a special file.
        std::vector<std::string> taken = inputs;
        for (const BuildReport::Image& i : r.images) taken.push_back(i.path);
        const std::string kind = platform::non_regular_kind(*o.manifest);
        if (!kind.empty()) {
            r.fault = fault_code(Fault::output_name);
            r.error = "--manifest " + *o.manifest + " is " + kind + "; nothing written";
            return finish(Outcome::failed);
        }
        for (const std::string& t : taken) {
            if (same_file(*o.manifest, t) || same_name(*o.manifest, t)) {
                r.fault = fault_code(Fault::output_name);
                r.error = "--manifest " + *o.manifest + " would replace " + t + "; nothing written";
                return finish(Outcome::failed);
            }
        }
    }
    if (o.output) {
        std::error_code ec;
        std::filesystem::create_directories(fs_path(*o.output), ec);
        if (ec) {
            r.error = "cannot create the directory " + *o.output + ": " + ec.message();
            return finish(Outcome::unreadable);
        }
    }
    std::optional<std::pair<std::string, std::string>> manifest;
    if (o.manifest) {
        // Named as the run's report would name it; written only beside the images.
        r.manifest = *o.manifest;
        manifest.emplace(*o.manifest, build_manifest(r).dump(2) + "\n");
    }
    r.error = write_images(images, r, manifest);
    if (!r.error.empty()) {
        r.manifest.clear();
        r.fault = fault_code(Fault::output_unwritable);
    }
    return finish(r.error.empty() ? Outcome::ok : Outcome::unreadable);
}

}  // namespace zoxtool
