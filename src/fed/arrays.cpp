/*
 * Describes engine arrays by dtype code and shape, and turns those descriptions into numpy-style
 * text for error messages. element_count checks extents while multiplying them. signature_mismatch
 * compares a received list of layouts with a model's and reports the first difference.
 */
#include "fed/arrays.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tandril::fed {

// Valid codes run from 1 to kLastDType, so a byte read from a message can be checked here before
// it is cast to DType; 0 fails.
bool is_dtype_code(std::uint8_t code) noexcept { return code >= 1 && code <= kLastDType; }

std::size_t item_size(DType dtype) noexcept {
    switch (dtype) {
        case DType::Bool:
        case DType::Int8:
        case DType::UInt8: return 1;
        case DType::Int16:
        case DType::UInt16:
        case DType::Float16: return 2;
        case DType::Int32:
        case DType::UInt32:
        case DType::Float32: return 4;
        case DType::Int64:
        case DType::UInt64:
        case DType::Float64: return 8;
    }
    // Reached only for a value outside the enumerators.
    return 0;
}

const char* dtype_name(DType dtype) noexcept {
    switch (dtype) {
        case DType::Bool: return "bool";
        case DType::Int8: return "int8";
        case DType::Int16: return "int16";
        case DType::Int32: return "int32";
        case DType::Int64: return "int64";
        case DType::UInt8: return "uint8";
        case DType::UInt16: return "uint16";
        case DType::UInt32: return "uint32";
        case DType::UInt64: return "uint64";
        case DType::Float16: return "float16";
        case DType::Float32: return "float32";
        case DType::Float64: return "float64";
    }
    return "unknown";
}

// Worked: to_chars gives "1e-01" for 0.1, and exponent -1 yields "0." + "1". For 100.0 it gives
// "1e+02": exponent 2 means three whole digits, padded to "100.0". "1.2345e+02" splits into
// "123.45". 1e-05 falls outside the range and stays "1e-05".
std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest digits that read back as the same double, placed as Python places them:
    // positional for exponents -4 to 15, scientific otherwise.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string text(buffer, end);
    const std::size_t e = text.find('e');
    const int exponent = std::atoi(text.c_str() + e + 1);
    const bool negative = text[0] == '-';
    std::string digits;
    // Strips the sign and the decimal point, leaving only significant digits, e.g. "12345" from
    // "-1.2345e+02".
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        const auto whole = static_cast<std::size_t>(exponent + 1);
        if (exponent < 0)
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        else if (whole >= digits.size())
            out = digits + std::string(whole - digits.size(), '0') + ".0";
        else
            out = digits.substr(0, whole) + "." + digits.substr(whole);
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char power[16];
        // At least two exponent digits, as Python writes them: "e-05", "e+16".
        std::snprintf(power, sizeof power, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += power;
    }
    return negative ? "-" + out : out;
}

std::string shape_text(const Shape& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    // A one-element tuple needs the trailing comma: "(5,)".
    if (shape.size() == 1) text += ",";
    return text + ")";
}

// An empty shape gives 1, a scalar; any zero extent gives 0; (3, 4) gives 12.
std::uint64_t element_count(const Shape& shape) {
    std::uint64_t count = 1;
    for (std::int64_t extent : shape) {
        // Checked before the cast, where a negative extent would wrap to a huge unsigned value.
        if (extent < 0) throw Error("negative extent " + std::to_string(extent) + " in shape");
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(extent), &count))
            throw Error("shape " + shape_text(shape) + " has more than 2**64 elements");
    }
    return count;
}

std::string signature_mismatch(const std::vector<ArrayLayout>& expected,
                               const std::vector<ArrayLayout>& got, const std::string& what) {
    // Count first, then each array's dtype before its shape; only the first difference is
    // reported.
    if (got.size() != expected.size())
        return what + " are " + std::to_string(got.size()) + " arrays where the model has " +
               std::to_string(expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].dtype != expected[i].dtype)
            return "array " + std::to_string(i) + " of " + what + " has dtype " +
                   dtype_name(got[i].dtype) + " where the model has " +
                   dtype_name(expected[i].dtype);
        if (got[i].shape != expected[i].shape)
            return "array " + std::to_string(i) + " of " + what + " has shape " +
                   shape_text(got[i].shape) + " where the model has " +
                   shape_text(expected[i].shape);
    }
    return {};
}

}  // namespace tandril::fed
