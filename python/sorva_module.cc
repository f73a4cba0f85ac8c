// The Python module sorva (imported as sorva._sorva and re-exported by sorva/__init__.py):
// the library's functions with Python's names and conventions. Bytes come in as any
// bytes-like object and go out as bytes; results are small classes with read-only
// attributes; sorva::Error becomes sorva.Error with its fault code in `.code`.
//
// Every call that does real work lets go of the GIL while the library runs, so other
// Python threads go on, and several threads may build packages or images at once: the
// library keeps no state between calls. Python objects are only touched with the GIL held:
// arguments are turned into views and values before it is released, results into Python
// objects after it is taken again.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorva/sorva.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The bytes of a bytes-like object, held (and so kept alive and unresizable) for as long
// as this lives. Needs the GIL to be made and destroyed, not to be read.
class BufferView {
  public:
    // Takes any object with the buffer protocol; raises TypeError naming `what` otherwise.
    BufferView(const py::handle& object, const char* what) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes. An object that has a buffer but
        // cannot give it that way, such as memoryview(b"abcd")[::2], ends in the same TypeError as
        // a str.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            // The failed call left an exception set. It has to go before the attribute lookup and
            // str() below, which must not run with one pending.
            PyErr_Clear();
            // A str passed as data gives "data must be a bytes-like object, not 'str'". The
            // destructor does not run after a throw from the constructor, so a buffer that was
            // never taken is not released.
            throw py::type_error(
                std::string(what) + " must be a bytes-like object, not '" +
                std::string(py::str(py::type::handle_of(object).attr("__name__"))) + "'");
        }
        held_ = true;
    }
    // A copy would release the same Py_buffer a second time, so the view stays where it was made
    // and callers pass spans around.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    // Callers declare the view before their gil_scoped_release. Locals die in reverse order, so
    // the GIL is back by the time this runs, also when the library throws.
    ~BufferView() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    // Borrows the exporter's memory without copying, so the span is good only while this view
    // lives. It reads two plain fields and touches no Python object, so it may be called after the
    // GIL is let go.
    sorva::ByteView span() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

  private:
    // Zeroed until PyObject_GetBuffer fills it; from then on it owns a reference to the exporting
    // object, which keeps the memory in place.
    Py_buffer view_{};
    bool held_ = false;
};

// An optional bytes-like argument (None: not given) as owned bytes; keys and IVs are short.
sorva::Bytes optional_bytes(const py::object& object, const char* what) {
    // None and an empty bytes object both come out as an empty Bytes, so the library cannot tell
    // them apart.
    if (object.is_none())
        return {};
    // The view ends with this function, hence the copy, which can then be read without the GIL.
    BufferView view(object, what);
    auto span = view.span();
    return sorva::Bytes(span.begin(), span.end());
}

// Copies into a new Python object, so it needs the GIL: callers end their gil_scoped_release block
// first. The length is passed along, so zero bytes inside the data do not cut it short.
py::bytes to_bytes(const sorva::Bytes& bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The package built straight into the bytes object Python gets: made with room for the
// worst case, written with the GIL let go (nothing else can see the object yet), then cut to
// the package's length. A package built into a buffer of its own and copied into the bytes
// would cost a second buffer of the package's size, and with glibc's malloc the two together
// push the heap's free top past its trim threshold, so that every call faults its memory in
// afresh.
py::bytes package_bytes(sorva::ByteView firmware, const sorva::PackageOptions& options) {
    // Fails on a bad option before the memory is set aside.
    const std::size_t bound = sorva::package_size_bound(firmware.size(), options);
    // Python sizes are signed, and a bound above PY_SSIZE_T_MAX would not survive the cast below.
    // pybind11 turns std::bad_alloc into MemoryError.
    if (bound > static_cast<std::size_t>(PY_SSIZE_T_MAX))
        throw std::bad_alloc();
    // With a null source the contents stay uninitialised. The builder has to write every byte up
    // to the size it returns, and the rest must be cut off before Python sees the object.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (!raw)
        throw py::error_already_set();
    // Takes over the one reference at once, so that a fault thrown by the builder frees the object
    // on the way out.
    py::object package = py::reinterpret_steal<py::object>(raw);
    std::size_t size = 0;
    {
        // The inner block ends the release before any Python call below. If the builder throws,
        // unwinding takes the GIL back first and drops `package` after, which needs it.
        py::gil_scoped_release release;
        // The room offered is the bound worked out above from the same firmware length and
        // options; the two calls must go on seeing the same values, or the bound no longer fits
        // the package.
        size = sorva::build_package_into(
            firmware, options, {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)), bound});
    }
    // When the bound was exact there is nothing to cut. With a bound of 1000 and a size of 700,
    // the object is resized to 700 bytes.
    if (size != bound) {
        // Frees the object and leaves null when it fails.
        raw = package.release().ptr();
        // The resize wants the only reference and may move the object, so `package` gives its
        // reference up first and takes the possibly new address after. On failure no owner is left
        // that could free it twice.
        if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0)
            throw py::error_already_set();
        package = py::reinterpret_steal<py::object>(raw);
    }
    // Hands the reference over without a copy. The steal checks no type, which holds because the
    // object was made as bytes.
    return py::reinterpret_steal<py::bytes>(package.release());
}

// Text the library gives back as a str. Most of it is UTF-8, but a header's name and
// version, and paths, are the bytes a file holds: bytes that are no UTF-8 become lone
// surrogates, as os.fsdecode makes them (text.encode("utf-8", "surrogateescape") gives the
// bytes back), so that reading a damaged package never fails on its text.
py::str text(const std::string& s) {
    // Byte 0xFF, which never occurs in UTF-8, becomes U+DCFF. The length is passed, so a NUL
    // inside the text is kept. Needs the GIL.
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// A result's field as Python gets it: text as above, anything else by pybind11's casts.
py::object to_python(const std::string& s) {
    // pybind11's own cast of a std::string decodes strictly and would raise UnicodeDecodeError on
    // such bytes, so string fields must reach this overload and not the template below.
    return text(s);
}
// An absent value becomes None, while an empty text stays "". The first arm is widened to
// py::object because the conditional needs a common type.
py::object to_python(const std::optional<std::string>& s) {
    return s ? py::object(text(*s)) : py::none();
}
// Converted one by one, since the stl.h caster would decode each string strictly.
py::object to_python(const std::vector<std::string>& v) {
    py::list list;
    for (const auto& s : v) list.append(text(s));
    return list;
}
// Numbers, bools, other optionals and vectors, and nested result classes land here. py::cast
// copies an lvalue, so a Header or a list of Checks handed to Python is its own and outlives the
// result it came from. A class must be registered with pybind11 for this to work; otherwise
// reading the attribute raises TypeError.
template <typename T>
py::object to_python(const T& value) {
    return py::cast(value);
}

// The getter and setter of the field `member` of a result class.
template <typename C, typename M>
auto field_getter(M C::*member) {
    // The field's type picks the to_python overload at compile time. This works for data members
    // only; a value that has to be computed or renamed needs a lambda of its own, as the outcome
    // attributes have.
    return [member](const C& self) { return to_python(self.*member); };
}
// pybind11 converts the Python value to M before the call, so a value of the wrong type raises
// TypeError and leaves the field as it was.
template <typename C, typename M>
auto field_setter(M C::*member) {
    return [member](C& self, M value) { self.*member = std::move(value); };
}

// A path argument: str, bytes or os.PathLike, as the operating system's bytes (which the
// library takes as its UTF-8 path text; os.fsencode keeps undecodable names intact).
std::string path_text(const py::handle& path) {
    // Runs Python code, so the GIL must be held. fsencode raises TypeError for anything that is no
    // path, and the cast copies the resulting bytes as they are, without decoding them.
    py::object encoded = py::module_::import("os").attr("fsencode")(path);
    return encoded.cast<std::string>();
}

// A configuration argument: a Configuration, or the path of a configuration file.
sorva::Configuration configuration_of(const py::handle& config) {
    // The Configuration is copied out, so what callers then do without the GIL rests on no Python
    // object.
    if (py::isinstance<sorva::Configuration>(config))
        return config.cast<sorva::Configuration>();
    // A path is loaded with the library's default for relative firmware paths; a caller who wants
    // relative_to_config calls load_configuration and passes its result instead. A file that
    // cannot be loaded raises from here, before there is a plan to list problems in.
    std::string path = path_text(config);
    py::gil_scoped_release release;
    return sorva::load_configuration(path);
}

// sorva::Outcome is not registered with pybind11, so a getter that returned it unchanged would
// raise TypeError; outcome attributes go through this word instead.
std::string outcome_word(sorva::Outcome outcome) {
    return sorva::outcome_name(outcome);
}

// "Name(field=value, ...)" for the classes' repr, from the attributes named.
template <typename T>
void add_repr(py::class_<T>& cls, std::vector<const char*> fields) {
    std::string name = cls.attr("__name__").template cast<std::string>();
    // The lambda copies the list but not the characters the pointers lead to, so callers must pass
    // string literals or other text that lives as long as the module.
    cls.def("__repr__", [name, fields](const py::object& self) {
        std::string text = name + "(";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i)
                text += ", ";
            text += fields[i];
            text += "=";
            // Reads the Python attribute, not the C++ field, so the text shows what a caller would
            // see, as in Region(kind='blank', start=0, ...). repr() escapes lone surrogates, so
            // the cast back to UTF-8 also works for a damaged name. A name that is no attribute
            // fails when repr is called, not at import.
            text += py::repr(self.attr(fields[i])).cast<std::string>();
        }
        return text + ")";
    });
}

// The Python exception type of sorva::Error, made once when the module is imported.
PyObject* error_type = nullptr;

// sorva.Error: one exception for every fault, with the stable code beside the message.
void register_error(py::module_& m) {
    py::object base = py::module_::import("builtins").attr("Exception");
    py::dict namespace_;
    namespace_["__doc__"] =
        "A fault the library found. str(error) is one line naming the file or value at\n"
        "fault; .code is the stable fault code (\"crc32_mismatch\", \"overflow\",\n"
        "\"invalid_argument\", ...) that zoxtool's JSON reports carry.";
    namespace_["__module__"] = "sorva";
    namespace_["code"] = "";
    py::object type =
        py::module_::import("builtins").attr("type")("Error", py::make_tuple(base), namespace_);
    m.attr("Error") = type;
    error_type = type.release().ptr();  // kept for the life of the interpreter
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const sorva::Error& e) {
            py::object error = py::reinterpret_borrow<py::object>(error_type)(text(e.what()));
            error.attr("code") = text(e.code());
            PyErr_SetObject(error_type, error.ptr());
        }
    });
}

// The format's sizes and the two flash names.
void register_constants(py::module_& m) {
    m.attr("HEADER_SIZE") = sorva::HEADER_SIZE;
    m.attr("KEY_SIZE") = sorva::KEY_SIZE;
    m.attr("IV_SIZE") = sorva::IV_SIZE;
    m.attr("BLOCK_CRC_DATA") = sorva::BLOCK_CRC_DATA;
    m.attr("BLOCK_CRC_BLOCK") = sorva::BLOCK_CRC_BLOCK;
    m.attr("FLASH_NAME_PLAIN") = std::string(sorva::FLASH_NAME_PLAIN);
    m.attr("FLASH_NAME_BLOCK_CRC") = std::string(sorva::FLASH_NAME_BLOCK_CRC);
}

// Checksums and the block-CRC form.
void register_checksums(py::module_& m) {
    m.def(
        "crc32",
        [](const py::object& data) {
            BufferView view(data, "data");
            py::gil_scoped_release release;
            return sorva::crc32(view.span());
        },
        "data"_a, "The CRC-32 of data (zlib's, as package headers carry it).");
    m.def(
        "fnv1a",
        [](const py::object& data) {
            BufferView view(data, "data");
            py::gil_scoped_release release;
            return sorva::fnv1a(view.span());
        },
        "data"_a, "The 32-bit FNV-1a hash of data (a package header's hash of the raw firmware).");
    m.def(
        "crc16",
        [](const py::object& data) {
            BufferView view(data, "data");
            return sorva::crc16(view.span());
        },
        "data"_a, "The CRC-16 of data as the block-CRC form carries it (0xFFFF for no bytes).");
    m.def("block_crc_size", &sorva::block_crc_size, "n"_a,
          "The length of the block-CRC form of n data bytes: ceil(n / 32) * 34.");
    m.def(
        "block_crc_encode",
        [](const py::object& data) {
            BufferView view(data, "data");
            sorva::Bytes form;
            {
                py::gil_scoped_release release;
                form = sorva::block_crc_encode(view.span());
            }
            return to_bytes(form);
        },
        "data"_a,
        "The block-CRC form of data: every 32 bytes followed by their CRC-16, the last block\n"
        "filled with 0xFF; byte for byte what encrypt writes.");
    m.def(
        "block_crc_decode",
        [](const py::object& form, std::optional<std::uint64_t> size) {
            BufferView view(form, "form");
            sorva::Bytes data;
            {
                py::gil_scoped_release release;
                data = sorva::block_crc_decode(view.span(), size);
            }
            return to_bytes(data);
        },
        "form"_a, py::kw_only(), "size"_a = py::none(),
        "The data of a block-CRC form, every block checked. With size (a firmware's length),\n"
        "the filler after it is dropped and must be 0xFF. Raises sorva.Error \"block_crc\" at\n"
        "the first bad block, \"block_fill\", or \"invalid_argument\" for a length that is no\n"
        "multiple of 34 or a size that does not fit.");
}

// The results the readers return: checks, headers, verifications.
void register_results(py::module_& m) {
    py::class_<sorva::Check> check(m, "Check", "One check of an input, as zoxtool lists it.");
    check
        .def_property_readonly("name", field_getter(&sorva::Check::name),
                               "What was checked (\"magic\", \"crc32\", ...).")
        .def_property_readonly(
            "outcome", [](const sorva::Check& c) { return outcome_word(c.outcome); },
            "\"ok\", \"skipped\", \"warning\", \"not_verified\", \"failed\" or \"unreadable\".")
        .def_property_readonly(
            "ok", [](const sorva::Check& c) { return c.outcome == sorva::Outcome::ok; },
            "The check holds.")
        .def_property_readonly("code", field_getter(&sorva::Check::code),
                               "The fault code of a fault or warning; \"\" when the check holds.")
        .def_property_readonly("message", field_getter(&sorva::Check::message),
                               "What was compared, or what is at fault.")
        .def_property_readonly("offset", field_getter(&sorva::Check::offset),
                               "Where the field or byte lies, or None.");
    add_repr(check, {"name", "outcome", "code", "message", "offset"});

    m.def(
        "check_block_crc",
        [](const py::object& form) {
            BufferView view(form, "form");
            py::gil_scoped_release release;
            return sorva::check_block_crc(view.span());
        },
        "form"_a,
        "Checks that form is a whole block-CRC form: a Check named \"block_crc\", failed with\n"
        "the offset of the first bad block.");

    py::class_<sorva::Header> header(m, "Header", "The fields of a package header.");
    header.def_property_readonly("algo", field_getter(&sorva::Header::algo), "The algorithm word.")
        .def_property_readonly("timestamp", field_getter(&sorva::Header::timestamp),
                               "Seconds since 1970 UTC.")
        .def_property_readonly("partition", field_getter(&sorva::Header::partition),
                               "The target partition's name.")
        .def_property_readonly("version", field_getter(&sorva::Header::version),
                               "The firmware version text.")
        .def_property_readonly("sn", field_getter(&sorva::Header::sn), "The serial-number field.")
        .def_property_readonly("crc32", field_getter(&sorva::Header::crc32), "CRC-32 of the body.")
        .def_property_readonly("hash", field_getter(&sorva::Header::hash),
                               "FNV-1a of the raw firmware.")
        .def_property_readonly("size_raw", field_getter(&sorva::Header::size_raw),
                               "The firmware's length.")
        .def_property_readonly("size_package", field_getter(&sorva::Header::size_package),
                               "The body's length.")
        .def_property_readonly("info_crc32", field_getter(&sorva::Header::info_crc32),
                               "CRC-32 of header bytes 0-91.")
        .def_property_readonly("compression", field_getter(&sorva::Header::compression),
                               "\"none\", \"gzip\", \"quicklz\", \"fastlz\" or \"unknown\".")
        .def_property_readonly("cipher", field_getter(&sorva::Header::cipher),
                               "\"none\", \"xor\", \"aes-256-cbc\" or \"unknown\".");
    add_repr(header, {"partition", "version", "timestamp", "compression", "cipher", "size_raw",
                      "size_package", "crc32", "hash"});

    py::class_<sorva::Verification> verification(m, "Verification", "What verify found in a file.");
    verification
        .def_property_readonly("kind", field_getter(&sorva::Verification::kind),
                               "\"package\", \"block_crc_partition\" or \"unknown\".")
        .def_property_readonly(
            "outcome", [](const sorva::Verification& v) { return outcome_word(v.outcome); },
            "The worst of the checks (warnings count as ok).")
        .def_property_readonly("ok", field_getter(&sorva::Verification::ok),
                               "Every check holds and the firmware came back.")
        .def_property_readonly("header", field_getter(&sorva::Verification::header),
                               "The header, or None.")
        .def_property_readonly("checks", field_getter(&sorva::Verification::checks),
                               "Every check made, in order.")
        .def_property_readonly("firmware_verified",
                               field_getter(&sorva::Verification::firmware_verified),
                               "The firmware was recovered whole and its size and hash hold.")
        .def_property_readonly("firmware_size", field_getter(&sorva::Verification::firmware_size),
                               "Firmware bytes recovered.")
        .def_property_readonly("firmware_hash", field_getter(&sorva::Verification::firmware_hash),
                               "Their FNV-1a.")
        .def_property_readonly("hint", field_getter(&sorva::Verification::hint),
                               "For an unknown file: the command that reads such a file.");
    add_repr(verification, {"kind", "outcome", "ok", "header"});
}

// Packages: building, reading and verifying.
void register_packages(py::module_& m) {
    m.def(
        "build_package",
        [](const py::object& firmware, std::string partition, std::string version,
           const std::string& compression, const std::string& cipher, const py::object& key,
           const py::object& iv, std::uint32_t timestamp) {
            sorva::PackageOptions options;
            options.partition = std::move(partition);
            options.version = std::move(version);
            options.compression = sorva::compression_of(compression);
            options.cipher = sorva::cipher_of(cipher);
            options.key = optional_bytes(key, "key");
            options.iv = optional_bytes(iv, "iv");
            options.timestamp = timestamp;
            BufferView view(firmware, "firmware");
            return package_bytes(view.span(), options);
        },
        "firmware"_a, py::kw_only(), "partition"_a, "version"_a, "compression"_a = "none",
        "cipher"_a = "none", "key"_a = py::none(), "iv"_a = py::none(), "timestamp"_a = 0,
        "The OTA package of firmware, byte for byte what quilver-x64 writes with the same\n"
        "options and the same timestamp.\n\n"
        "partition, version: the header's texts (at most 16 and 24 bytes are kept).\n"
        "compression: \"none\" or \"quicklz\"; cipher: \"none\" or \"aes\" (AES-256-CBC, with\n"
        "key of 32 bytes and iv of 16). timestamp: seconds since 1970; quilver takes the\n"
        "firmware file's time (package_timestamp). Raises sorva.Error \"invalid_argument\"\n"
        "for an empty name or version, an unknown compression or cipher, a key or IV of the\n"
        "wrong length; \"nul_character\" for a text holding a NUL.");
    m.def(
        "package_timestamp",
        [](const py::object& path, std::optional<std::int64_t> source_date_epoch) {
            std::string p = path_text(path);
            py::gil_scoped_release release;
            return sorva::package_timestamp(p, source_date_epoch);
        },
        "path"_a, py::kw_only(), "source_date_epoch"_a = py::none(),
        "The timestamp quilver gives a package of the firmware file at path: its\n"
        "modification time, the earlier of that and source_date_epoch when given.");
    m.def(
        "read_package",
        [](const py::object& package) {
            BufferView view(package, "package");
            py::gil_scoped_release release;
            return sorva::read_package(view.span());
        },
        "package"_a,
        "The header of a package (only its first 96 bytes are read). Raises sorva.Error\n"
        "\"no_header\", \"not_a_package\" or \"info_crc32_mismatch\".");
    m.def(
        "verify",
        [](const py::object& file, const py::object& key, const py::object& iv) {
            sorva::Bytes k = optional_bytes(key, "key");
            sorva::Bytes i = optional_bytes(iv, "iv");
            BufferView view(file, "file");
            py::gil_scoped_release release;
            return sorva::verify(view.span(), k, i);
        },
        "file"_a, py::kw_only(), "key"_a = py::none(), "iv"_a = py::none(),
        "Checks a package or block-CRC partition as zoxtool verify does; an encrypted\n"
        "package's firmware is checked when key and iv are given. Every fault of the file is\n"
        "a failed check of the result, never an exception; sorva.Error \"invalid_argument\"\n"
        "for a key or IV of the wrong length or only one of them.");
    m.def(
        "unpack",
        [](const py::object& file, const py::object& key, const py::object& iv) {
            sorva::Bytes k = optional_bytes(key, "key");
            sorva::Bytes i = optional_bytes(iv, "iv");
            BufferView view(file, "file");
            sorva::Bytes firmware;
            {
                py::gil_scoped_release release;
                firmware = sorva::unpack(view.span(), k, i);
            }
            return to_bytes(firmware);
        },
        "file"_a, py::kw_only(), "key"_a = py::none(), "iv"_a = py::none(),
        "The firmware of a package or block-CRC partition, checked as verify checks it.\n"
        "Raises sorva.Error with the code of the first failed check, \"key_required\" for an\n"
        "encrypted package without key and iv.");
}

// Signed packages: keys, signing with a key or a signer, checking the blocks.
void register_signatures(py::module_& m) {
    py::class_<sorva::SignatureBlock> sblock(m, "SignatureBlock",
                                             "One signature block after a package.");
    sblock
        .def_property_readonly("offset", field_getter(&sorva::SignatureBlock::offset),
                               "Its first byte, in the bytes given.")
        .def_property_readonly("length", field_getter(&sorva::SignatureBlock::length),
                               "Its length field.")
        .def_property_readonly("version", field_getter(&sorva::SignatureBlock::version),
                               "Its format version.")
        .def_property_readonly("algorithm", field_getter(&sorva::SignatureBlock::algorithm),
                               "1: ECDSA P-256 with SHA-256.")
        .def_property_readonly(
            "key_id", [](const sorva::SignatureBlock& b) { return to_bytes(b.key_id); },
            "The SHA-256 of the signer's public key point (32 bytes).")
        .def_property_readonly("counter", field_getter(&sorva::SignatureBlock::counter),
                               "The security counter.")
        .def_property_readonly(
            "verdict", field_getter(&sorva::SignatureBlock::verdict),
            "\"verified\", \"not_checked\", \"untrusted_key\", \"bad_signature\",\n"
            "\"counter_too_low\", \"damaged\", \"unsupported_version\",\n"
            "\"wrong_length\", \"unknown_algorithm\" or \"duplicate_key\".");
    add_repr(sblock, {"offset", "counter", "verdict"});

    py::class_<sorva::SignatureVerification> sverification(m, "SignatureVerification",
                                                           "What verify_signatures found.");
    sverification
        .def_property_readonly("ok", field_getter(&sorva::SignatureVerification::ok),
                               "The package passes under the keys, counter and requirement.")
        .def_property_readonly("result", field_getter(&sorva::SignatureVerification::result),
                               "\"verified\", \"unsigned\", \"not_checked\", \"failed\",\n"
                               "\"missing\" or \"unknown_key\".")
        .def_property_readonly("blocks", field_getter(&sorva::SignatureVerification::blocks),
                               "Every block, in order.")
        .def_property_readonly("code", field_getter(&sorva::SignatureVerification::code),
                               "When not ok: the fault's code, as zoxtool's JSON gives it.")
        .def_property_readonly("message", field_getter(&sorva::SignatureVerification::message),
                               "When not ok: the fault in words.");
    add_repr(sverification, {"ok", "result", "code"});

    m.def(
        "public_key",
        [](const py::object& key_file, std::optional<std::string> passphrase) {
            BufferView view(key_file, "key_file");
            sorva::Bytes point;
            {
                py::gil_scoped_release release;
                point = sorva::public_key(view.span(), passphrase);
            }
            return to_bytes(point);
        },
        "key_file"_a, py::kw_only(), "passphrase"_a = py::none(),
        "The 65-byte public point of a key file's bytes: a PEM or DER public key, or a PEM\n"
        "private key (encrypted: with its passphrase). Raises sorva.Error\n"
        "\"invalid_argument\" when it holds no P-256 key.");
    m.def(
        "key_id",
        [](const py::object& public_key) {
            BufferView view(public_key, "public_key");
            return to_bytes(sorva::key_id(view.span()));
        },
        "public_key"_a, "The key id of a 65-byte public key: its SHA-256, as a block carries it.");
    m.def(
        "sign_package",
        [](const py::object& package, const py::object& private_key, std::int32_t counter,
           std::optional<std::string> passphrase) {
            BufferView p(package, "package");
            BufferView k(private_key, "private_key");
            sorva::Bytes block;
            {
                py::gil_scoped_release release;
                block = sorva::sign_package(p.span(), k.span(), counter, passphrase);
            }
            return to_bytes(block);
        },
        "package"_a, "private_key"_a, py::kw_only(), "counter"_a = 0, "passphrase"_a = py::none(),
        "The 112-byte signature block of a package by a private key PEM's bytes; append it\n"
        "to make a signed package. ECDSA is not deterministic: each call gives another, equally\n"
        "valid block. Raises sorva.Error with the package's first fault, or\n"
        "\"invalid_argument\" for a key that cannot be read.");
    m.def(
        "sign_package_with",
        [](const py::object& package, const py::object& public_key, const py::function& signer,
           std::int32_t counter) {
            BufferView p(package, "package");
            BufferView k(public_key, "public_key");
            sorva::Bytes block;
            {
                py::gil_scoped_release release;
                block = sorva::sign_package_with(
                    p.span(), k.span(), counter, [&signer](sorva::ByteView digest) {
                        // The signer is Python: it runs with the interpreter held.
                        py::gil_scoped_acquire acquire;
                        py::object made = signer(
                            py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size()));
                        BufferView v(made, "what the signer returned");
                        return sorva::Bytes(v.span().begin(), v.span().end());
                    });
            }
            return to_bytes(block);
        },
        "package"_a, "public_key"_a, "signer"_a, py::kw_only(), "counter"_a = 0,
        "The signature block of a package by a signer of the caller's (an HSM, a signing\n"
        "service): signer(digest) gets the 32-byte digest and returns the signature, 64 bytes\n"
        "r || s or DER, which is checked against public_key before the block is made. Raises\n"
        "sorva.Error \"signature_bad\" when it does not verify; what the signer raises passes.");
    m.def(
        "verify_signatures",
        [](const py::object& signed_package, const py::list& public_keys,
           std::optional<std::int32_t> min_counter, bool required, const py::object& detached) {
            std::vector<sorva::Bytes> keys;
            for (const py::handle& k : public_keys) {
                BufferView v(k, "a public key");
                keys.emplace_back(v.span().begin(), v.span().end());
            }
            sorva::Bytes d = optional_bytes(detached, "detached");
            BufferView view(signed_package, "signed_package");
            py::gil_scoped_release release;
            return sorva::verify_signatures(view.span(), keys, min_counter, required, d);
        },
        "signed_package"_a, "public_keys"_a, py::kw_only(), "min_counter"_a = py::none(),
        "required"_a = false, "detached"_a = py::none(),
        "Checks the signature blocks after a package (or in detached, a detached signature's\n"
        "bytes) against public_keys (65 bytes each; none: read, not checked), as zoxtool\n"
        "verify --pubkey does. Faults of the blocks are in the result, never an exception;\n"
        "sorva.Error \"no_header\", \"not_a_package\" or \"truncated\" when there is no whole\n"
        "package.");
}

// Configurations and their plans.
void register_configurations(py::module_& m) {
    py::class_<sorva::Partition> partition(m, "Partition", "One partition of a configuration.");
    partition
        .def(py::init([](std::string name, std::string firmware, std::string version,
                         std::uint64_t start, std::uint64_t size, std::string flash_name) {
                 return sorva::Partition{
                     std::move(name),      std::move(firmware), std::move(version), start, size,
                     std::move(flash_name)};
             }),
             py::kw_only(), "name"_a, "firmware"_a, "version"_a = "", "start"_a = 0, "size"_a = 0,
             "flash_name"_a = std::string(sorva::FLASH_NAME_BLOCK_CRC))
        .def_property("name", field_getter(&sorva::Partition::name),
                      field_setter(&sorva::Partition::name), "The partition's name (\"app\", ...).")
        .def_property("firmware", field_getter(&sorva::Partition::firmware),
                      field_setter(&sorva::Partition::firmware), "The firmware file's path.")
        .def_property("version", field_getter(&sorva::Partition::version),
                      field_setter(&sorva::Partition::version), "The firmware version text.")
        .def_property("start", field_getter(&sorva::Partition::start),
                      field_setter(&sorva::Partition::start), "The first flash byte.")
        .def_property("size", field_getter(&sorva::Partition::size),
                      field_setter(&sorva::Partition::size),
                      "The partition's length in flash bytes.")
        .def_property("flash_name", field_getter(&sorva::Partition::flash_name),
                      field_setter(&sorva::Partition::flash_name),
                      "\"sorva_onchip_crc\" (block-CRC, the default) or \"sorva_onchip\" (plain).");
    add_repr(partition, {"name", "firmware", "version", "start", "size", "flash_name"});

    py::class_<sorva::Configuration> configuration(
        m, "Configuration",
        "A loaded partition configuration (load_configuration, parse_configuration,\n"
        "make_configuration); unchanging, so threads may share it.");
    configuration
        .def_property_readonly(
            "file", [](const sorva::Configuration& c) { return text(c.file()); },
            "The name messages give it: its path, or the name given.")
        .def_property_readonly("partitions", &sorva::Configuration::partitions,
                               "The partitions it lays out, in list order.")
        .def("__repr__", [](const sorva::Configuration& c) {
            return "Configuration(" + py::repr(text(c.file())).cast<std::string>() + ")";
        });

    m.def(
        "load_configuration",
        [](const py::object& path, bool relative_to_config) {
            std::string p = path_text(path);
            py::gil_scoped_release release;
            return sorva::load_configuration(p, relative_to_config);
        },
        "path"_a, py::kw_only(), "relative_to_config"_a = false,
        "Loads a configuration file as tarvik reads it. Firmware paths are opened from the\n"
        "working directory, as tarvik opens them, or with relative_to_config from the\n"
        "file's directory. Raises sorva.Error \"config_unreadable\" for a file that cannot be\n"
        "read or holds no JSON; faults of the document itself are the plan's problems.");
    m.def(
        "parse_configuration",
        [](const std::string& json_text, const std::string& name, const py::object& firmware_dir) {
            std::string dir = firmware_dir.is_none() ? std::string() : path_text(firmware_dir);
            py::gil_scoped_release release;
            return sorva::parse_configuration(json_text, name, dir);
        },
        "json_text"_a, py::kw_only(), "name"_a = "(configuration)", "firmware_dir"_a = py::none(),
        "A configuration from JSON text; name stands for it in messages, firmware_dir is\n"
        "where relative firmware paths are opened from. Raises sorva.Error\n"
        "\"config_unreadable\" for text that is no JSON.");
    m.def(
        "make_configuration",
        [](const std::vector<sorva::Partition>& partitions, const std::string& version,
           const std::string& name, const py::object& firmware_dir) {
            std::string dir = firmware_dir.is_none() ? std::string() : path_text(firmware_dir);
            py::gil_scoped_release release;
            return sorva::make_configuration(partitions, version, name, dir);
        },
        "partitions"_a, py::kw_only(), "version"_a = "1.0", "name"_a = "(configuration)",
        "firmware_dir"_a = py::none(),
        "A configuration of the given Partition values, in that order. Never fails; plan\n"
        "finds its faults.");

    py::class_<sorva::Problem> problem(m, "Problem", "One fault of a configuration or its plan.");
    problem
        .def_property_readonly("error", field_getter(&sorva::Problem::error),
                               "An error (tarvik refuses or fails), else a warning.")
        .def_property_readonly("entry", field_getter(&sorva::Problem::entry),
                               "The index in \"section\" of the entry at fault, or None.")
        .def_property_readonly("topic", field_getter(&sorva::Problem::topic),
                               "A short key such as \"size\" or \"overlap\".")
        .def_property_readonly("code", field_getter(&sorva::Problem::code),
                               "The stable fault code.")
        .def_property_readonly("message", field_getter(&sorva::Problem::message),
                               "One line naming what is at fault.")
        .def_property_readonly("line", field_getter(&sorva::Problem::line),
                               "The line of the value at fault in the configuration's text "
                               "(from 1), or None.")
        .def_property_readonly("column", field_getter(&sorva::Problem::column),
                               "Its column (from 1, in bytes), or None.");
    add_repr(problem, {"error", "entry", "code", "message"});

    py::class_<sorva::PlanRow> row(m, "PlanRow",
                                   "One partition of a plan, as zoxtool plan reports it.");
    row.def_property_readonly("index", field_getter(&sorva::PlanRow::index))
        .def_property_readonly("partition", field_getter(&sorva::PlanRow::partition))
        .def_property_readonly("flash_name", field_getter(&sorva::PlanRow::flash_name))
        .def_property_readonly("block_crc", field_getter(&sorva::PlanRow::block_crc))
        .def_property_readonly("start", field_getter(&sorva::PlanRow::start))
        .def_property_readonly("size", field_getter(&sorva::PlanRow::size))
        .def_property_readonly("end", field_getter(&sorva::PlanRow::end),
                               "The first byte after the partition.")
        .def_property_readonly("room", field_getter(&sorva::PlanRow::room),
                               "size less the header's room.")
        .def_property_readonly("firmware", field_getter(&sorva::PlanRow::firmware))
        .def_property_readonly("firmware_state", field_getter(&sorva::PlanRow::firmware_state),
                               "\"ok\", \"missing\", \"unreadable\" or \"\" without a firmware.")
        .def_property_readonly("firmware_size", field_getter(&sorva::PlanRow::firmware_size))
        .def_property_readonly("block_crc_size", field_getter(&sorva::PlanRow::block_crc_size))
        .def_property_readonly("free", field_getter(&sorva::PlanRow::free),
                               "room less what the firmware needs.")
        .def_property_readonly("fitting_size", field_getter(&sorva::PlanRow::fitting_size),
                               "The smallest partition size that would fit.");
    add_repr(row, {"index", "partition", "start", "size", "firmware_size", "free"});

    py::class_<sorva::Plan> plan(m, "Plan", "What tarvik would do with a configuration.");
    plan.def_property_readonly("config", field_getter(&sorva::Plan::config))
        .def_property_readonly("partitions", field_getter(&sorva::Plan::partitions),
                               "The PlanRow of each partition.")
        .def_property_readonly("image_size", field_getter(&sorva::Plan::image_size))
        .def_property_readonly("image_name", field_getter(&sorva::Plan::image_name),
                               "tarvik's flash image name.")
        .def_property_readonly("app_images", field_getter(&sorva::Plan::app_images),
                               "Its application image names.")
        .def_property_readonly("problems", field_getter(&sorva::Plan::problems),
                               "Errors and warnings, in list order.")
        .def_property_readonly("hints", field_getter(&sorva::Plan::hints))
        .def_property_readonly("strict", field_getter(&sorva::Plan::strict))
        .def_property_readonly("warnings", field_getter(&sorva::Plan::warnings))
        .def_property_readonly("tarvik_fails", field_getter(&sorva::Plan::tarvik_fails),
                               "tarvik would refuse the configuration or fail on it.")
        .def_property_readonly("ok", field_getter(&sorva::Plan::ok),
                               "Neither tarvik_fails nor, when strict, a warning.");
    add_repr(plan, {"config", "image_name", "image_size", "ok", "tarvik_fails", "problems"});

    m.def(
        "plan",
        [](const py::object& config, bool strict) {
            sorva::Configuration c = configuration_of(config);
            py::gil_scoped_release release;
            return sorva::plan(c, strict);
        },
        "config"_a, py::kw_only(), "strict"_a = false,
        "Plans a configuration (a Configuration or the path of a configuration file) as\n"
        "zoxtool plan does. Never raises for a fault of the configuration: each is a\n"
        "problem of the plan.");
}

// Images: building them, checking them against their configuration, drawing their map.
void register_images(py::module_& m) {
    m.def(
        "build_image",
        [](const py::object& config, const py::object& source_date_epoch, bool strict) {
            sorva::Configuration c = configuration_of(config);
            sorva::ImageOptions options;
            options.strict = strict;
            options.source_date_epoch = source_date_epoch.is_none()
                                            ? sorva::read_source_date_epoch()
                                            : source_date_epoch.cast<std::int64_t>();
            std::vector<sorva::Image> images;
            {
                py::gil_scoped_release release;
                images = sorva::build_image(c, options);
            }
            py::dict result;
            for (const auto& image : images) result[text(image.name)] = to_bytes(image.bytes);
            return result;
        },
        "config"_a, py::kw_only(), "source_date_epoch"_a = py::none(), "strict"_a = false,
        "The flash image and application images of a configuration (a Configuration or the\n"
        "path of a configuration file), assembled in memory, byte for byte what tarvik\n"
        "writes in the same working directory: a dict from image name to bytes, the flash\n"
        "image first. source_date_epoch bounds the package timestamps as quilver's\n"
        "SOURCE_DATE_EPOCH does; None takes it from the environment, as tarvik's quilver\n"
        "would. Raises sorva.Error with the code of the plan's first error (\"overflow\",\n"
        "...; with strict also of its first warning).");

    py::class_<sorva::PartitionCheck> pcheck(m, "PartitionCheck",
                                             "The check of one partition of an image.");
    pcheck.def_property_readonly("index", field_getter(&sorva::PartitionCheck::index))
        .def_property_readonly("partition", field_getter(&sorva::PartitionCheck::partition))
        .def_property_readonly("flash_name", field_getter(&sorva::PartitionCheck::flash_name))
        .def_property_readonly("block_crc", field_getter(&sorva::PartitionCheck::block_crc))
        .def_property_readonly("start", field_getter(&sorva::PartitionCheck::start))
        .def_property_readonly("size", field_getter(&sorva::PartitionCheck::size))
        .def_property_readonly("firmware", field_getter(&sorva::PartitionCheck::firmware))
        .def_property_readonly(
            "outcome", [](const sorva::PartitionCheck& p) { return outcome_word(p.outcome); })
        .def_property_readonly(
            "ok", [](const sorva::PartitionCheck& p) { return p.outcome == sorva::Outcome::ok; })
        .def_property_readonly("code", field_getter(&sorva::PartitionCheck::code),
                               "The code of the first fault.")
        .def_property_readonly("message", field_getter(&sorva::PartitionCheck::message))
        .def_property_readonly("offset", field_getter(&sorva::PartitionCheck::offset),
                               "The image offset of the fault.")
        .def_property_readonly("header", field_getter(&sorva::PartitionCheck::header))
        .def_property_readonly("firmware_size", field_getter(&sorva::PartitionCheck::firmware_size))
        .def_property_readonly("firmware_hash", field_getter(&sorva::PartitionCheck::firmware_hash))
        .def_property_readonly("firmware_file", field_getter(&sorva::PartitionCheck::firmware_file),
                               "\"same\", \"missing\" (only the header vouches) or \"\".")
        .def_property_readonly(
            "firmware_bytes",
            [](const sorva::PartitionCheck& p) { return to_bytes(p.firmware_bytes); },
            "With keep_firmware, an OK partition's firmware; else b\"\".");
    add_repr(pcheck, {"index", "partition", "outcome", "code", "message"});

    py::class_<sorva::ImageCheck> icheck(m, "ImageCheck",
                                         "An image checked against its configuration.");
    icheck
        .def_property_readonly("outcome",
                               [](const sorva::ImageCheck& c) { return outcome_word(c.outcome); })
        .def_property_readonly("ok", field_getter(&sorva::ImageCheck::ok))
        .def_property_readonly("image_length", field_getter(&sorva::ImageCheck::image_length))
        .def_property_readonly("image_size", field_getter(&sorva::ImageCheck::image_size))
        .def_property_readonly("expected_length", field_getter(&sorva::ImageCheck::expected_length))
        .def_property_readonly("problems", field_getter(&sorva::ImageCheck::problems))
        .def_property_readonly("hints", field_getter(&sorva::ImageCheck::hints))
        .def_property_readonly("partitions", field_getter(&sorva::ImageCheck::partitions))
        .def_property_readonly("length", field_getter(&sorva::ImageCheck::length),
                               "The Check of the image's length.")
        .def_property_readonly("gaps", field_getter(&sorva::ImageCheck::gaps),
                               "The Check of 0xFF outside every partition.");
    add_repr(icheck, {"outcome", "ok", "image_length", "partitions"});

    m.def(
        "check_image",
        [](const py::object& config, const py::object& image, bool strict, bool keep_firmware) {
            sorva::Configuration c = configuration_of(config);
            BufferView view(image, "image");
            py::gil_scoped_release release;
            return sorva::check_image(c, view.span(), {strict, keep_firmware});
        },
        "config"_a, "image"_a, py::kw_only(), "strict"_a = false, "keep_firmware"_a = false,
        "Checks a flash image against its configuration as zoxtool image does, partition by\n"
        "partition. Never raises for a fault of the image: each is a failed check.");
    m.def(
        "flash_map",
        [](const py::object& config, const py::object& image, const std::string& image_name) {
            sorva::Configuration c = configuration_of(config);
            std::string svg;
            if (image.is_none()) {
                py::gil_scoped_release release;
                svg = sorva::flash_map(c);
            } else {
                BufferView view(image, "image");
                py::gil_scoped_release release;
                svg = sorva::flash_map(c, view.span(), image_name);
            }
            return text(svg);
        },
        "config"_a, "image"_a = py::none(), py::kw_only(), "image_name"_a = "",
        "The flash map of a configuration's plan (or of image checked against it) as an SVG\n"
        "document, as zoxtool plan --svg and image --svg draw it.");
}

// Dumps and programmer formats.
void register_dumps(py::module_& m) {
    py::class_<sorva::Region> region(m, "Region", "An interval of a dump and what it holds.");
    region
        .def_property_readonly(
            "kind", field_getter(&sorva::Region::kind),
            "\"block_crc_partition\", \"block_crc_data\", \"package\", \"data\" or \"blank\".")
        .def_property_readonly("start", field_getter(&sorva::Region::start))
        .def_property_readonly("end", field_getter(&sorva::Region::end),
                               "The first byte after the region.")
        .def_property_readonly("outcome",
                               [](const sorva::Region& r) { return outcome_word(r.outcome); })
        .def_property_readonly("code", field_getter(&sorva::Region::code))
        .def_property_readonly("message", field_getter(&sorva::Region::message))
        .def_property_readonly("offset", field_getter(&sorva::Region::offset))
        .def_property_readonly("header", field_getter(&sorva::Region::header))
        .def_property_readonly("firmware_size", field_getter(&sorva::Region::firmware_size))
        .def_property_readonly("firmware_hash", field_getter(&sorva::Region::firmware_hash))
        .def_property_readonly(
            "firmware_bytes", [](const sorva::Region& r) { return to_bytes(r.firmware_bytes); },
            "With keep_firmware: a verified region's firmware, a data region's bytes.");
    add_repr(region, {"kind", "start", "end", "outcome", "code"});

    py::class_<sorva::Scan> scan(m, "Scan", "What scan found in a dump.");
    scan.def_property_readonly("size", field_getter(&sorva::Scan::size))
        .def_property_readonly("regions", field_getter(&sorva::Scan::regions),
                               "In address order, covering the dump.")
        .def_property_readonly("outcome",
                               [](const sorva::Scan& s) { return outcome_word(s.outcome); })
        .def_property_readonly("ok", field_getter(&sorva::Scan::ok));
    add_repr(scan, {"size", "outcome", "ok", "regions"});

    m.def(
        "scan",
        [](const py::object& dump, bool keep_firmware) {
            BufferView view(dump, "dump");
            py::gil_scoped_release release;
            return sorva::scan(view.span(), keep_firmware);
        },
        "dump"_a, py::kw_only(), "keep_firmware"_a = false,
        "Scans a flash image or a read-back of a device's flash, with no configuration, as\n"
        "zoxtool scan does.");
    m.def(
        "export_ihex",
        [](const py::object& image, std::uint64_t base) {
            BufferView view(image, "image");
            py::gil_scoped_release release;
            return sorva::export_ihex(view.span(), base);
        },
        "image"_a, py::kw_only(), "base"_a = 0,
        "image as Intel HEX text, its first byte at flash address base, as zoxtool export\n"
        "writes it. Raises sorva.Error \"address_overflow\" past 4 GiB.");
    m.def(
        "export_srec",
        [](const py::object& image, std::uint64_t base, const std::string& name) {
            BufferView view(image, "image");
            py::gil_scoped_release release;
            return sorva::export_srec(view.span(), base, name);
        },
        "image"_a, py::kw_only(), "base"_a = 0, "name"_a = "",
        "image as Motorola S-records, its first byte at flash address base, the S0 record\n"
        "carrying name, as zoxtool export writes them. Raises sorva.Error\n"
        "\"address_overflow\" past 4 GiB.");
}

}  // namespace

PYBIND11_MODULE(_sorva, m) {
    m.doc() =
        "Builds and reads sorva OTA packages and flash images in process, byte for byte\n"
        "what quilver-x64 and tarvik write. Every function takes bytes-like objects and\n"
        "returns bytes; faults raise sorva.Error, whose .code is the fault code zoxtool's\n"
        "JSON reports carry.";

    register_error(m);
    register_constants(m);
    register_checksums(m);
    register_results(m);
    register_packages(m);
    register_signatures(m);
    register_configurations(m);
    register_images(m);
    register_dumps(m);
}
