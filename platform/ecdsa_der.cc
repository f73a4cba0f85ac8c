#include <cstring>

#include "platform/ecdsa_internal.h"

namespace platform::ecdsa_detail {

const uint8_t kAlgorithmId[21] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                  0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
namespace {

const uint8_t kCurveOid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

}  // namespace

bool walk(const uint8_t* p, const uint8_t* end, KeyParts& k, int depth) {
    if (depth > 6)
        return false;
    while (p < end) {
        if (end - p < 2)
            return false;
        const uint8_t tag = p[0];
        size_t len = p[1];
        size_t head = 2;
        if (len & 0x80) {
            const size_t n = len & 0x7f;
            if (n == 0 || n > 2 || static_cast<size_t>(end - p) < 2 + n)
                return false;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = len << 8 | p[2 + i];
            head += n;
        }
        if (static_cast<size_t>(end - p) - head < len)
            return false;
        const uint8_t* v = p + head;
        if (tag == 0x06 && len == sizeof kCurveOid - 2 && std::memcmp(v, kCurveOid + 2, len) == 0)
            k.p256 = true;
        if (tag == 0x04 && len == 32) {
            std::memcpy(k.d, v, 32);
            k.has_d = true;
        }
        if (tag == 0x03 && len == 66 && v[0] == 0 && v[1] == 0x04) {
            std::memcpy(k.point.data(), v + 1, 65);
            k.has_point = true;
        }
        const bool nested =
            tag == 0x30 || tag == 0xa0 || tag == 0xa1 || (tag == 0x04 && len > 2 && v[0] == 0x30);
        if (nested && !walk(v, v + len, k, depth + 1))
            return false;
        p = v + len;
    }
    return true;
}

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::vector<uint8_t> from_base64(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const char* at = c != '\0' ? std::strchr(kBase64, c) : nullptr;
        if (at == nullptr)
            continue;  // line ends, padding
        acc = acc << 6 | static_cast<uint32_t>(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

}  // namespace

std::string pem(const char* label, const std::vector<uint8_t>& der) {
    std::string b64;
    for (size_t i = 0; i < der.size(); i += 3) {
        const uint32_t n = uint32_t{der[i]} << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) |
                           (i + 2 < der.size() ? der[i + 2] : 0);
        b64 += kBase64[n >> 18 & 63];
        b64 += kBase64[n >> 12 & 63];
        b64 += i + 1 < der.size() ? kBase64[n >> 6 & 63] : '=';
        b64 += i + 2 < der.size() ? kBase64[n & 63] : '=';
    }
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

std::string pem_block(const std::vector<uint8_t>& text, std::vector<uint8_t>* der) {
    const std::string s(text.begin(), text.end());
    const size_t begin = s.find("-----BEGIN ");
    if (begin == std::string::npos)
        return {};
    const size_t label_end = s.find("-----", begin + 11);
    if (label_end == std::string::npos)
        return {};
    const std::string label = s.substr(begin + 11, label_end - begin - 11);
    const size_t end = s.find("-----END " + label + "-----", label_end);
    if (end == std::string::npos)
        return {};
    *der = from_base64(s.substr(label_end + 5, end - label_end - 5));
    return label;
}

std::vector<uint8_t> spki(const EcPoint& point) {
    std::vector<uint8_t> der = {0x30, 0x59};
    der.insert(der.end(), kAlgorithmId, kAlgorithmId + sizeof kAlgorithmId);
    der.insert(der.end(), {0x03, 0x42, 0x00});
    der.insert(der.end(), point.begin(), point.end());
    return der;
}

}  // namespace platform::ecdsa_detail
