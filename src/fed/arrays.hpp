// Arrays as the engine sees them: a dtype, a shape and a pointer to bytes it does not own.
// The message format, the kernels and the strategies share these; none of them knows
// Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandril::fed {

// An error in what the engine was given: a participant's weights, a message, a setting.
// The text says what failed and what was expected.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Codes as they travel in messages; never renumber one.
enum class DType : std::uint8_t {
    Bool = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    UInt8 = 6,
    UInt16 = 7,
    UInt32 = 8,
    UInt64 = 9,
    Float16 = 10,
    Float32 = 11,
    Float64 = 12,
};

inline constexpr std::uint8_t kLastDType = 12;
// numpy's own limit on dimensions is 32 in 1.x.
inline constexpr std::size_t kMaxDims = 32;

bool is_dtype_code(std::uint8_t code) noexcept;
std::size_t item_size(DType dtype) noexcept;
// numpy's name of the dtype ("float32", "bool", ...).
const char* dtype_name(DType dtype) noexcept;
inline bool is_float(DType d) noexcept { return d == DType::Float32 || d == DType::Float64; }

using Shape = std::vector<std::int64_t>;

// One entry of a model's signature: what each array of its weights must be.
struct ArrayLayout {
    DType dtype;
    Shape shape;
};

// A float as Python's repr() writes it: "0.1", "100.0", "1e-05".
std::string float_text(double value);

// "(3, 4)", "()" or "(5,)", as numpy prints shapes.
std::string shape_text(const Shape& shape);
// Elements of `shape`, or an Error when the product overflows.
std::uint64_t element_count(const Shape& shape);

// Why `got` does not fit `expected` (array count, then each array's dtype and shape), or
// an empty string. `what` names the arrays in the text, e.g. "the weights of participant 2".
std::string signature_mismatch(const std::vector<ArrayLayout>& expected,
                               const std::vector<ArrayLayout>& got, const std::string& what);

// A read-only array that someone else owns.
struct ConstArray {
    DType dtype;
    const void* data;
    std::size_t count;  // elements
};

struct MutableArray {
    DType dtype;
    void* data;
    std::size_t count;
};

inline std::size_t count_of(const ArrayLayout& layout) { return static_cast<std::size_t>(element_count(layout.shape)); }

// Calls f(T{}) with T the C++ type of a float array's elements.
template <class F>
void with_float(DType dtype, F&& f) {
    if (dtype == DType::Float32)
        f(float{});
    else
        f(double{});
}

template <class T>
std::span<T> span_of(const MutableArray& array) {
    return {static_cast<T*>(array.data), array.count};
}

template <class T>
std::span<const T> span_of(const ConstArray& array) {
    return {static_cast<const T*>(array.data), array.count};
}

}  // namespace tandril::fed
