// zoxtool build: tarvik's images of a configuration, made in process by the library and
// written whole or not at all.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/package/package.h"
#include "platform/file_io.h"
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

// Every image opened under its temporary name, written, and only then each given its
// name, so a build that fails anywhere leaves what DIR held as it was.
std::string write_images(const std::vector<sorva::Image>& images, BuildReport& r) {
    std::vector<std::unique_ptr<platform::OutputFile>> files;
    std::string error;
    for (size_t i = 0; i < images.size(); ++i) {
        files.push_back(std::make_unique<platform::OutputFile>());
        const std::string& path = r.images[i].path;
        if (!files.back()->open(path, platform::LinkPolicy::replace, &error) ||
            !files.back()->write(images[i].bytes.data(), images[i].bytes.size(), &error)) {
            return "cannot write " + path + ": " + error;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->commit(&error))
            return "cannot write " + r.images[i].path + ": " + error;
    }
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
        images = sorva::build_image(*config, plan, {epoch, o.strict});
    } catch (const sorva::Error& e) {
        return stop(e);
    }

    for (const sorva::Image& i : images) {
        const std::string path = o.output ? platform::join_path(*o.output, i.name) : i.name;
        r.images.push_back({i.name, path, i.bytes.size(), i.crc32});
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
    if (o.output) {
        std::error_code ec;
        std::filesystem::create_directories(fs_path(*o.output), ec);
        if (ec) {
            r.error = "cannot create the directory " + *o.output + ": " + ec.message();
            return finish(Outcome::unreadable);
        }
    }
    r.error = write_images(images, r);
    return finish(r.error.empty() ? Outcome::ok : Outcome::unreadable);
}

}  // namespace zoxtool
