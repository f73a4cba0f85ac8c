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

#include "lib/check/format.h"
#include "lib/check/image_check.h"
#include "lib/check/inspect.h"
#include "lib/check/package_check.h"
#include "lib/check/plan.h"
#include "lib/check/scan.h"
#include "lib/config/config.h"
#include "lib/config/layout_reader.h"
#include "lib/error/error.h"
#include "lib/export/flash_map.h"
#include "lib/export/programmer_format.h"
#include "lib/package/keys.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "zoxtool/inputs.h"
#include "zoxtool/output.h"
#include "zoxtool/report.h"
#include "zoxtool/signing.h"
#include "zoxtool/unpack_names.h"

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
    if (unpack) {
        Inputs inputs;
        inputs.add(o.args[0], "the package");
        if (o.key_file)
            inputs.add(*o.key_file, "the key file");
        if (o.iv_file)
            inputs.add(*o.iv_file, "the IV file");
        if (o.detached)
            inputs.add(*o.detached, "the signature file");
        for (const std::string& p : o.pubkeys) inputs.add(p, "the public key");
        std::string clash = inputs.clash("-o", *o.output, platform::LinkPolicy::follow);
        if (!clash.empty())
            return usage_error(cmd, o, clash);
    }
    PackageOptions options;
    options.verify = cmd.verify;
    options.keep_firmware = unpack;
    for (const std::string& e : o.expect) {
        std::string error = parse_expectations(e, &options.expect);
        if (!error.empty())
            return usage_error(cmd, o, error);
    }
    if (o.detached && o.args.size() != 1)
        return usage_error(cmd, o, "--detached SIGFILE is the signature of one package");
    if ((o.require_signature || o.min_counter) && o.pubkeys.empty())
        return usage_error(
            cmd, o,
            std::string(o.require_signature ? "--require-signature" : "--min-counter") +
                " needs the trusted keys: --pubkey FILE");
    if (o.min_counter) {
        options.signatures.min_counter = parse_counter(*o.min_counter);
        if (!options.signatures.min_counter)
            return usage_error(cmd, o,
                               "--min-counter " + *o.min_counter + ": not a signed 32-bit number");
    }
    options.signatures.required = o.require_signature;
    if (!o.pubkeys.empty()) {
        std::string error;
        std::optional<std::vector<platform::EcPoint>> keys = read_pubkeys(o.pubkeys, &error);
        if (!keys) {
            Output out(cmd, o);
            out.unreadable(o.args[0], error, Fault::cannot_read);
            return out.finish();
        }
        options.signatures.keys = std::move(*keys);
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
        if (o.detached) {
            // A detached signature is read as the blocks that would follow the package.
            std::optional<std::vector<uint8_t>> sig = read_input(out, *o.detached);
            if (!sig)
                continue;
            bytes->insert(bytes->end(), sig->begin(), sig->end());
        }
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

// The path --unpack gives one file in `dir`: the name `names` gives it (UnpackNames::take)
// on platform::join_path.
std::string unpack_path(const std::string& dir, UnpackNames& names, const std::string& name,
                        const std::string& fallback, const std::string& tag,
                        const std::string& extension = ".bin") {
    return platform::join_path(dir, names.take(name, fallback, tag, extension));
}

// Writes the firmware of `items[i]` (a partition or a region) to `paths[i]`, the paths
// --unpack planned before anything was written (empty: nothing to write), and notes each
// path written in the item. Names derived here: a link planted in the directory is
// replaced, never written through.
template <typename Item>
void write_unpacked(const std::vector<std::string>& paths, std::vector<Item>& items, Written& w) {
    for (size_t i = 0; i < paths.size() && i < items.size(); ++i) {
        Item& item = items[i];
        if (!paths[i].empty() && write_output(paths[i], item.firmware.data(), item.firmware.size(),
                                              platform::LinkPolicy::replace, w))
            item.written = paths[i];
    }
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

// The paths of what scan found in `dir`, one per region (empty: nothing to write): each
// verified firmware as <name>.bin, an encrypted package that no key opened as it stands,
// <name>.zox (to verify once the key is at hand), and each data region's bytes as
// data-0x<start>.bin.
std::vector<std::string> unpack_paths(const std::string& dir, const ScanReport& r) {
    std::vector<std::string> paths(r.regions.size());
    UnpackNames names;
    for (size_t i = 0; i < r.regions.size(); ++i) {
        const Region& g = r.regions[i];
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
        paths[i] = unpack_path(dir, names, name, "partition-" + at, at,
                               g.firmware_is_package ? ".zox" : ".bin");
    }
    return paths;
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
    Inputs inputs;
    add_configuration(inputs, config, *layout);
    inputs.add(image, "the flash image");
    std::string clash = svg_clash(o, inputs);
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
    // Every name first, so that nothing is written when one of them is an input.
    std::vector<std::string> paths(r.partitions.size());
    if (o.unpack) {
        UnpackNames names;
        for (size_t i = 0; i < r.partitions.size(); ++i) {
            const PartitionCheck& pc = r.partitions[i];
            if (pc.outcome != Outcome::ok || !pc.firmware_size)
                continue;
            paths[i] = unpack_path(*o.unpack, names, pc.entry.partition.value_or(""),
                                   "partition" + std::to_string(pc.entry.index),
                                   std::to_string(pc.entry.index));
        }
        clash = unpack_clash(*o.unpack, paths, inputs);
        if (!clash.empty())
            return usage_error(cmd, o, clash);
    }
    Written w = unpack_into(o.unpack);
    write_unpacked(paths, r.partitions, w);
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
    Inputs configs;
    for (const std::string& config : o.args) configs.add(config, "the configuration");
    std::string clash = svg_clash(o, configs);
    if (!clash.empty())
        return usage_error(cmd, o, clash);
    Output out(cmd, o);
    for (const std::string& config : o.args) {
        std::optional<Layout> layout = load_config(out, config);
        if (!layout)
            continue;
        Inputs inputs;
        add_configuration(inputs, config, *layout);
        clash = svg_clash(o, inputs);
        if (!clash.empty())
            return usage_error(cmd, o, clash);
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
        // Every name first, so that nothing is written when one of them is the dump.
        std::vector<std::string> paths;
        if (o.unpack) {
            paths = unpack_paths(*o.unpack, r);
            Inputs inputs;
            inputs.add(file, "the dump");
            std::string clash = unpack_clash(*o.unpack, paths, inputs);
            if (!clash.empty())
                return usage_error(cmd, o, clash);
        }
        Written w = unpack_into(o.unpack);
        write_unpacked(paths, r.regions, w);
        // Only the form asked for: a dump of many thousand regions makes a large document.
        out.add(o.json ? std::string() : scan_text(file, r, w, out.style(file)),
                o.json ? scan_json(file, r, w) : Json(), exit_status_of(scan_outcome(r, w)));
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
