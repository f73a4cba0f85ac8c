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
#include "zoxtool/output.h"
#include "zoxtool/report.h"

namespace zoxtool {

namespace {

// The key and IV from the command line, or else from the environment.
KeyMaterial key_material(const Options& o) {
    const auto env = [](const char* name) -> const char* { return std::getenv(name); };
    return choose_keys(KeySources{o.key, o.key_file, o.key_hex},
                       KeySources{o.iv, o.iv_file, o.iv_hex}, key_environment(KEY_PART, env),
                       key_environment(IV_PART, env));
}

}  // namespace

// info, verify and unpack, on each file given.
int run_package(const Command& cmd, const Options& o) {
    const bool unpack = (cmd.options & OPT_OUTPUT) != 0;
    if (unpack && same_file(*o.output, o.args[0]))
        return usage_error(cmd, o, "-o " + *o.output + " names the package itself");
    PackageOptions options;
    options.verify = cmd.verify;
    options.keep_firmware = unpack;
    for (const std::string& e : o.expect) {
        std::string error = parse_expectations(e, &options.expect);
        if (!error.empty())
            return usage_error(cmd, o, error);
    }
    KeyMaterial keys;
    if ((cmd.options & OPT_KEY) != 0) {
        keys = key_material(o);
        if (keys.fault == KeyFault::usage)
            return usage_error(cmd, o, keys.error);
        if (keys.fault == KeyFault::unreadable) {
            Output out(cmd, o);
            out.unreadable(o.args[0], keys.error, Fault::cannot_read);
            return out.finish();
        }
        if (keys.given()) {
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

// The map is never written over an input of the run.
std::string svg_clash(const Options& o, const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs) {
        if (o.svg && same_file(*o.svg, in))
            return "--svg " + *o.svg + " names an input, " + in;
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

// Writes one firmware of --unpack into the directory `w.dir`, under the name `names` gives
// it (UnpackNames::take). Names derived here: a link planted in the directory is replaced,
// never written through. Returns the path written, or empty with the failure noted in `w`.
std::string unpack_file(UnpackNames& names, const std::string& name, const std::string& fallback,
                        const std::string& tag, const std::vector<uint8_t>& firmware, Written& w,
                        const char* extension = ".bin") {
    const std::string path = platform::join_path(w.dir, names.take(name, fallback, tag, extension));
    if (!write_output(path, firmware.data(), firmware.size(), platform::LinkPolicy::replace, w))
        return {};
    return path;
}

}  // namespace

namespace {

// --flash-size: a configuration's size text (decimal, or with K for 1024 bytes) or its
// hexadecimal start text (0x...). Empty when it is neither, or zero.
std::optional<uint64_t> flash_size_of(const std::string& text) {
    try {
        const bool hex = text.find_first_of("xX") != std::string::npos;
        const uint64_t v = hex ? parse_address_text(text) : parse_size_text(text);
        return v == 0 ? std::nullopt : std::optional<uint64_t>(v);
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

// Writes what scan found into `w.dir`: each verified firmware as <name>.bin, an encrypted
// package that no key opened as it stands, <name>.zox (to verify once the key is at hand),
// and each data region's bytes as data-0x<start>.bin.
void unpack_regions(ScanReport& r, Written& w) {
    UnpackNames names;
    for (Region& g : r.regions) {
        const bool firmware =
            g.kind == RegionKind::data || g.firmware_is_package ||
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
        const std::string path = unpack_file(names, name, "partition-" + at, at, g.firmware, w,
                                             g.firmware_is_package ? ".zox" : ".bin");
        if (!path.empty())
            g.written = path;
    }
}

}  // namespace

int run_image(const Command& cmd, const Options& o) {
    const std::string& config = o.args[0];
    std::optional<uint64_t> flash_size;
    if (o.flash_size) {
        flash_size = flash_size_of(*o.flash_size);
        if (!flash_size) {
            return usage_error(
                &cmd, o.json,
                "--flash-size " + *o.flash_size + ": not a size (1024K, 4194304 or 0x400000)");
        }
    }
    Output out(cmd, o);
    std::optional<Layout> layout = load_config(out, config);
    if (!layout)
        return out.finish();
    const std::string image = o.args.size() > 1 ? o.args[1] : image_name(*layout);
    std::string clash = svg_clash(o, {config, image});
    if (!clash.empty())
        return usage_error(cmd, o, clash);
    std::vector<uint8_t> bytes;
    if (layout->locatable()) {
        std::optional<std::vector<uint8_t>> read = read_input(out, image);
        if (!read)
            return out.finish();
        bytes = std::move(*read);
    }
    ImageReport r = check_image(*layout, bytes.data(), bytes.size(), read_firmware_file,
                                o.unpack.has_value(), o.strict, flash_size);
    Written w = unpack_into(o.unpack);
    if (o.unpack) {
        UnpackNames names;
        for (PartitionCheck& pc : r.partitions) {
            if (pc.outcome != Outcome::ok || !pc.firmware_size)
                continue;
            const std::string path = unpack_file(names, pc.entry.partition.value_or(""),
                                                 "partition" + std::to_string(pc.entry.index),
                                                 std::to_string(pc.entry.index), pc.firmware, w);
            if (!path.empty())
                pc.written = path;
        }
    }
    if (r.placed)
        write_svg(o, map_of_image(image, r), w);
    out.add(image_text(config, image, r, w, out.style(image)), image_json(config, image, r, w),
            exit_status_of(image_outcome(r, w)));
    return out.finish();
}

int run_plan(const Command& cmd, const Options& o) {
    if (o.svg && o.args.size() > 1)
        return usage_error(cmd, o,
                           "--svg draws one configuration, not " + std::to_string(o.args.size()));
    std::string clash = svg_clash(o, o.args);
    if (!clash.empty())
        return usage_error(cmd, o, clash);
    Output out(cmd, o);
    for (const std::string& config : o.args) {
        std::optional<Layout> layout = load_config(out, config);
        if (!layout)
            continue;
        PlanReport r = make_plan(*layout, read_firmware_file, o.strict);
        Written w;
        write_svg(o, map_of_plan(r), w);
        out.add(plan_text(r, w, out.style(config)), plan_json(r, w),
                exit_status_of(plan_outcome(r, w)));
    }
    return out.finish();
}

int run_scan(const Command& cmd, const Options& o) {
    if (o.unpack && o.args.size() > 1)
        return usage_error(
            &cmd, o.json,
            "--unpack takes the firmware of one dump, not " + std::to_string(o.args.size()));
    KeyMaterial keys = key_material(o);
    if (keys.fault == KeyFault::usage)
        return usage_error(cmd, o, keys.error);
    Output out(cmd, o);
    if (keys.fault == KeyFault::unreadable) {
        out.unreadable(o.args[0], keys.error, Fault::cannot_read);
        return out.finish();
    }
    const uint8_t* key = keys.given() ? keys.key.data() : nullptr;
    const uint8_t* iv = keys.given() ? keys.iv.data() : nullptr;
    for (const std::string& file : o.args) {
        std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
        if (!bytes)
            continue;
        ScanReport r = scan_dump(bytes->data(), bytes->size(), o.unpack.has_value(), key, iv);
        Written w = unpack_into(o.unpack);
        if (o.unpack)
            unpack_regions(r, w);
        out.add(scan_text(file, r, w, out.style(file)), scan_json(file, r, w),
                exit_status_of(scan_outcome(r, w)));
    }
    return out.finish();
}

namespace {

// --base and --start of export into `*base` and `*options`. Returns empty, or the usage
// fault.
std::string export_settings(const Options& o, uint64_t* base, ExportOptions* options) {
    std::string why;
    if (o.base) {
        std::optional<uint64_t> a = programmer_address(*o.base, &why);
        if (!a)
            return "--base " + *o.base + ": " + why;
        *base = *a;
    }
    if (o.start) {
        options->start = programmer_address(*o.start, &why);
        if (!options->start)
            return "--start " + *o.start + ": " + why;
        if (*options->start >= PROGRAMMER_ADDRESS_SPACE)
            return "--start " + *o.start + ": past 4 GiB, which the formats cannot address";
    }
    options->skip_blank = o.skip_blank;
    return {};
}

}  // namespace

int run_export(const Command& cmd, const Options& o) {
    const std::string& file = o.args[0];
    std::optional<ProgrammerFormat> format = programmer_format(*o.format);
    if (!format) {
        return usage_error(cmd, o,
                           "--format " + *o.format + ": give ihex (Intel HEX) or srec (S-records)");
    }
    uint64_t base = 0;
    ExportOptions options;
    std::string fault = export_settings(o, &base, &options);
    if (!fault.empty())
        return usage_error(cmd, o, fault);
    if (same_file(*o.output, file))
        return usage_error(cmd, o, "-o " + *o.output + " names the image itself");
    Output out(cmd, o);
    std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
    if (!bytes)
        return out.finish();
    if (base >= PROGRAMMER_ADDRESS_SPACE || bytes->size() > PROGRAMMER_ADDRESS_SPACE - base) {
        return usage_error(cmd, o,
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
    r.skip_blank = options.skip_blank;
    OutputSink f;
    std::string error;
    bool ok = f.open(*o.output, platform::LinkPolicy::follow, &error);
    if (ok) {
        const auto sink = [&](const char* text, size_t n) { return f.write(text, n, &error); };
        ok = write_programmer_format(*format, bytes->data(), bytes->size(), base,
                                     platform::base_name(file), sink, &r.summary, options) &&
             f.commit(&error);
    }
    if (!ok)
        r.error = *o.output + ": cannot write: " + error;
    out.add(export_text(r, out.style(file)), export_json(r), exit_status_of(r.outcome()));
    return out.finish();
}

}  // namespace zoxtool
