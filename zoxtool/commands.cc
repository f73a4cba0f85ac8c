#include "zoxtool/commands.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "lib/check/flash_map.h"
#include "lib/check/format.h"
#include "lib/check/image_check.h"
#include "lib/check/inspect.h"
#include "lib/check/keys.h"
#include "lib/check/layout.h"
#include "lib/check/package_check.h"
#include "lib/check/plan.h"
#include "lib/check/programmer_format.h"
#include "lib/check/scan.h"
#include "lib/check/unpack_names.h"
#include "lib/config/config.h"
#include "lib/error/error.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "zoxtool/inputs.h"
#include "zoxtool/output.h"
#include "zoxtool/report.h"

namespace zoxtool {

namespace {

// The key and IV, from the one source given for each: the command line, or else the
// environment.
struct KeyMaterial {
    std::vector<uint8_t> key, iv;
    bool given = false;
};

// Reads one of them. `*status` is set on failure: 2 for a usage fault, 3 for a key file that
// cannot be read.
std::string key_part(const char* what, size_t n, const std::optional<std::string>& text,
                     const std::optional<std::string>& file, const std::optional<std::string>& hex,
                     const char* text_option, const char* env, std::vector<uint8_t>* out,
                     int* status) {
    *status = EXIT_USAGE;
    const int sources = (text ? 1 : 0) + (file ? 1 : 0) + (hex ? 1 : 0);
    const std::string name = std::string(what) == "key" ? "key" : "IV";
    if (sources > 1) {
        return std::string("give the ") + name + " once: " + text_option + ", --" + what +
               "-file and --" + what + "-hex are alternatives";
    }
    if (text) {
        if (text->size() != n) {
            return std::string(text_option) + ": the " + name + " must be " + std::to_string(n) +
                   " characters, not " + std::to_string(text->size());
        }
        out->assign(text->begin(), text->end());
        return {};
    }
    if (hex) {
        std::string why = key_from_hex(*hex, n, out);
        return why.empty() ? why : std::string("--") + what + "-hex: " + why;
    }
    if (file) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!platform::read_small_input(*file, KEY_FILE_MAX, key_pipe_limit(n), &bytes, &error)) {
            *status = EXIT_UNREADABLE;
            return std::string("--") + what + "-file " + *file + ": cannot read: " + error;
        }
        std::string why = key_from_file(bytes, n, out);
        return why.empty() ? why : std::string("--") + what + "-file " + *file + ": " + why;
    }
    const char* value = std::getenv(env);
    if (value != nullptr && *value != '\0') {
        std::string why = key_from_environment(value, n, out);
        return why.empty() ? why : std::string(env) + ": " + why;
    }
    return {};
}

// Returns empty, or the fault with `*status` set.
std::string key_material(const Options& o, KeyMaterial* keys, int* status) {
    std::string e = key_part("key", PACKAGE_KEY_SIZE, o.key, o.key_file, o.key_hex, "-k", "ZOX_KEY",
                             &keys->key, status);
    if (e.empty())
        e = key_part("iv", PACKAGE_IV_SIZE, o.iv, o.iv_file, o.iv_hex, "-i", "ZOX_IV", &keys->iv,
                     status);
    if (!e.empty())
        return e;
    if (keys->key.empty() != keys->iv.empty()) {
        *status = EXIT_USAGE;
        return "a key and an IV go together: -k KEY and -i IV, or their --*-file, --*-hex and "
               "ZOX_KEY/ZOX_IV forms";
    }
    keys->given = !keys->key.empty();
    return {};
}

}  // namespace

// info, verify and unpack, on each file given.
int run_package(const Command& cmd, const Options& o) {
    const bool unpack = (cmd.options & OPT_OUTPUT) != 0;
    if (unpack && same_file(*o.output, o.args[0]))
        return usage_error(&cmd, o.json, "-o " + *o.output + " names the package itself");
    if (unpack) {
        Inputs inputs;
        inputs.add(o.args[0], "the package");
        if (o.key_file)
            inputs.add(*o.key_file, "the key file");
        if (o.iv_file)
            inputs.add(*o.iv_file, "the IV file");
        std::string clash = inputs.clash("-o", *o.output, platform::LinkPolicy::follow);
        if (!clash.empty())
            return usage_error(&cmd, o.json, clash);
    }
    PackageOptions options;
    options.verify = cmd.verify;
    options.keep_firmware = unpack;
    for (const std::string& e : o.expect) {
        std::string error = parse_expectations(e, &options.expect);
        if (!error.empty())
            return usage_error(&cmd, o.json, error);
    }
    KeyMaterial keys;
    if ((cmd.options & OPT_KEY) != 0) {
        int status = 0;
        std::string error = key_material(o, &keys, &status);
        if (!error.empty()) {
            if (status == EXIT_USAGE)
                return usage_error(&cmd, o.json, error);
            Output out(cmd, o);
            out.unreadable(o.args[0], error, Fault::cannot_read);
            return out.finish();
        }
        if (keys.given) {
            options.key = keys.key.data();
            options.iv = keys.iv.data();
        }
    }
    Output out(cmd, o);
    for (const std::string& file : o.args) {
        std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
        if (!bytes)
            continue;
        PackageReport r = inspect_file(bytes->data(), bytes->size(), options);
        Written w;
        w.asked = unpack;
        // A path the user typed: a link there is written through and stays a link.
        if (unpack && r.outcome() == Outcome::ok &&
            write_output(*o.output, r.firmware.data(), r.firmware.size(),
                         platform::LinkPolicy::follow, w)) {
            w.path = *o.output;
        }
        out.add(package_text(file, r, w, out.style(file)), package_json(cmd.name, file, r, w),
                exit_status_of(package_outcome(r, w)));
    }
    return out.finish();
}

namespace {

// Loads the configuration `file`. A configuration that cannot be read is reported to `out`.
std::optional<Layout> load_config(Output& out, const std::string& file) {
    try {
        return load_layout(file);
    } catch (const lib_error& e) {
        out.unreadable(file, e.what(), Fault::config_unreadable);
        return std::nullopt;
    }
}

// What a command reads from a configuration: the file and every firmware it names.
void add_configuration(Inputs& inputs, const std::string& config, const Layout& layout) {
    inputs.add(config, "the configuration");
    for (const Entry& e : layout.entries) {
        if (e.firmware)
            inputs.add(*e.firmware, "the firmware of " + e.label());
    }
}

// The map is never written over an input of the run.
std::string svg_clash(const Options& o, const Inputs& inputs) {
    return o.svg ? inputs.clash("--svg", *o.svg, platform::LinkPolicy::follow) : std::string();
}

// The files --unpack DIR would write, each checked against the inputs before any is
// written; empty, or the line that refuses the first that would replace an input.
std::string unpack_clash(const std::string& dir, const std::vector<std::string>& paths,
                         const Inputs& inputs) {
    for (const std::string& path : paths) {
        std::string clash =
            inputs.clash("--unpack " + dir + ":", path, platform::LinkPolicy::replace);
        if (!clash.empty())
            return clash;
    }
    return {};
}

void write_svg(const Options& o, const FlashMap& map, Written& w) {
    if (!o.svg)
        return;
    const std::string svg = flash_map_svg(map);
    if (write_output(*o.svg, svg.data(), svg.size(), platform::LinkPolicy::follow, w))
        w.svg = *o.svg;
}

// The record of what --unpack DIR writes, with DIR made when it is asked for. A directory
// that cannot be made shows as the failure of each file written into it.
Written unpack_into(const std::optional<std::string>& dir) {
    Written w;
    w.asked = dir.has_value();
    w.dir = dir.value_or("");
    if (dir) {
        std::error_code ec;
        std::filesystem::create_directories(fs_path(*dir), ec);
    }
    return w;
}

}  // namespace

int run_image(const Command& cmd, const Options& o) {
    const std::string& config = o.args[0];
    Output out(cmd, o);
    std::optional<Layout> layout = load_config(out, config);
    if (!layout)
        return out.finish();
    const std::string image = o.args.size() > 1 ? o.args[1] : image_name(*layout);
    Inputs inputs;
    add_configuration(inputs, config, *layout);
    inputs.add(image, "the flash image");
    std::string clash = svg_clash(o, inputs);
    if (!clash.empty())
        return usage_error(&cmd, o.json, clash);
    std::vector<uint8_t> bytes;
    if (layout->locatable()) {
        std::optional<std::vector<uint8_t>> read = read_input(out, image);
        if (!read)
            return out.finish();
        bytes = std::move(*read);
    }
    ImageReport r = check_image(*layout, bytes.data(), bytes.size(), read_firmware_file,
                                o.unpack.has_value(), o.strict);
    // Every name first, so that nothing is written when one of them is an input.
    std::vector<std::string> paths(r.partitions.size());
    if (o.unpack) {
        UnpackNames names;
        for (size_t i = 0; i < r.partitions.size(); ++i) {
            const PartitionCheck& pc = r.partitions[i];
            if (pc.outcome != Outcome::ok || !pc.firmware_size)
                continue;
            paths[i] = *o.unpack + "/" +
                       names.take(pc.entry.partition.value_or(""),
                                  "partition" + std::to_string(pc.entry.index),
                                  std::to_string(pc.entry.index));
        }
        clash = unpack_clash(*o.unpack, paths, inputs);
        if (!clash.empty())
            return usage_error(&cmd, o.json, clash);
    }
    Written w = unpack_into(o.unpack);
    for (size_t i = 0; i < r.partitions.size(); ++i) {
        PartitionCheck& pc = r.partitions[i];
        // Names derived here: a link planted in the directory is replaced, never
        // written through.
        if (!paths[i].empty() && write_output(paths[i], pc.firmware.data(), pc.firmware.size(),
                                              platform::LinkPolicy::replace, w))
            pc.written = paths[i];
    }
    if (r.placed)
        write_svg(o, map_of_image(image, r), w);
    out.add(image_text(config, image, r, w, out.style(image)), image_json(config, image, r, w),
            exit_status_of(image_outcome(r, w)));
    return out.finish();
}

int run_plan(const Command& cmd, const Options& o) {
    if (o.svg && o.args.size() > 1)
        return usage_error(&cmd, o.json,
                           "--svg draws one configuration, not " + std::to_string(o.args.size()));
    Inputs configs;
    for (const std::string& config : o.args) configs.add(config, "the configuration");
    std::string clash = svg_clash(o, configs);
    if (!clash.empty())
        return usage_error(&cmd, o.json, clash);
    Output out(cmd, o);
    for (const std::string& config : o.args) {
        std::optional<Layout> layout = load_config(out, config);
        if (!layout)
            continue;
        Inputs inputs;
        add_configuration(inputs, config, *layout);
        clash = svg_clash(o, inputs);
        if (!clash.empty())
            return usage_error(&cmd, o.json, clash);
        PlanReport r = make_plan(*layout, read_firmware_file, o.strict);
        Written w;
        write_svg(o, map_of_plan(r), w);
        out.add(o.json ? std::string() : plan_text(r, w, out.style(config)),
                o.json ? plan_json(r, w) : Json(), exit_status_of(plan_outcome(r, w)));
    }
    return out.finish();
}

int run_scan(const Command& cmd, const Options& o) {
    if (o.unpack && o.args.size() > 1)
        return usage_error(
            &cmd, o.json,
            "--unpack takes the firmware of one dump, not " + std::to_string(o.args.size()));
    Output out(cmd, o);
    for (const std::string& file : o.args) {
        std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
        if (!bytes)
            continue;
        ScanReport r = scan_dump(bytes->data(), bytes->size(), o.unpack.has_value());
        // Every name first, so that nothing is written when one of them is the dump.
        std::vector<std::string> paths(r.regions.size());
        if (o.unpack) {
            UnpackNames names;
            for (size_t i = 0; i < r.regions.size(); ++i) {
                const Region& g = r.regions[i];
                const bool firmware =
                    g.kind == RegionKind::data ||
                    (g.outcome == Outcome::ok && g.firmware_size &&
                     (g.kind == RegionKind::block_crc_partition || g.kind == RegionKind::package));
                if (!firmware)
                    continue;
                const std::string at = hex_json(g.start);
                const std::string name =
                    g.kind == RegionKind::data
                        ? "data-" + at
                        : field_text_bare(reinterpret_cast<const uint8_t*>(g.header.name),
                                          sizeof g.header.name);
                paths[i] = *o.unpack + "/" + names.take(name, "partition-" + at, at);
            }
            Inputs inputs;
            inputs.add(file, "the dump");
            std::string clash = unpack_clash(*o.unpack, paths, inputs);
            if (!clash.empty())
                return usage_error(&cmd, o.json, clash);
        }
        Written w = unpack_into(o.unpack);
        for (size_t i = 0; i < r.regions.size(); ++i) {
            Region& g = r.regions[i];
            if (!paths[i].empty() && write_output(paths[i], g.firmware.data(), g.firmware.size(),
                                                  platform::LinkPolicy::replace, w))
                g.written = paths[i];
        }
        // Only the form asked for: a dump of many thousand regions makes a large document.
        out.add(o.json ? std::string() : scan_text(file, r, w, out.style(file)),
                o.json ? scan_json(file, r, w) : Json(), exit_status_of(scan_outcome(r, w)));
    }
    return out.finish();
}

int run_export(const Command& cmd, const Options& o) {
    const std::string& file = o.args[0];
    std::optional<ProgrammerFormat> format = programmer_format(*o.format);
    if (!format) {
        return usage_error(&cmd, o.json,
                           "--format " + *o.format + ": give ihex (Intel HEX) or srec (S-records)");
    }
    uint64_t base = 0;
    if (o.base) {
        try {
            base = parse_address_text(*o.base);
        } catch (const std::logic_error&) {
            return usage_error(&cmd, o.json,
                               "--base " + *o.base + ": not an address (0x... or decimal)");
        }
    }
    if (same_file(*o.output, file))
        return usage_error(&cmd, o.json, "-o " + *o.output + " names the image itself");
    Output out(cmd, o);
    std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
    if (!bytes)
        return out.finish();
    if (base >= PROGRAMMER_ADDRESS_SPACE || bytes->size() > PROGRAMMER_ADDRESS_SPACE - base) {
        return usage_error(&cmd, o.json,
                           "--base " + hex_json(base) + ": the image's " +
                               bytes_text(bytes->size()) +
                               " would reach past 4 GiB, which the formats cannot address");
    }
    ExportReport r;
    r.file = file;
    r.size = bytes->size();
    r.output = *o.output;
    r.format = *format;
    r.base = base;
    platform::OutputFile f;
    std::string error;
    bool ok = f.open(*o.output, platform::LinkPolicy::follow, &error);
    if (ok) {
        ok =
            write_programmer_format(
                *format, bytes->data(), bytes->size(), base, platform::base_name(file),
                [&](const char* text, size_t n) { return f.write(text, n, &error); }, &r.summary) &&
            f.commit(&error);
    }
    if (!ok)
        r.error = *o.output + ": cannot write: " + error;
    out.add(export_text(r, out.style(file)), export_json(r), exit_status_of(r.outcome()));
    return out.finish();
}

}  // namespace zoxtool
