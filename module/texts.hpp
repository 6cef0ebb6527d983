// Every name, message and source line that the module shows to Python.
//
// The names become interned str objects once, at import (see state.cpp);
// everything else is a C format string or a number used where it is needed.
// No other file of the module spells a user-visible text.
#pragma once

namespace tessik::texts {

// Names: (identifier, text).  Interned at import, compared by identity first.
#define TESSIK_NAMES(X)                                                        \
    /* parameters */                                                           \
    X(y, "y")                                                                  \
    X(offsets, "offsets")                                                      \
    X(indices, "indices")                                                      \
    X(values, "values")                                                        \
    X(sensitivity, "sensitivity")                                              \
    X(iterations, "iterations")                                                \
    X(reg_tikhonov, "reg_tikhonov")                                            \
    X(reg_tikhonov_lambda, "reg_tikhonov_lambda")                              \
    X(use_sensitivity, "use_sensitivity")                                      \
    X(matrix, "matrix")                                                        \
    X(ref_indicies, "ref_indicies")                                            \
    X(ref_energy_axis, "ref_energy_axis")                                      \
    X(requested_indices, "requested_indices")                                  \
    X(measured_energy_axis, "measured_energy_axis")                            \
    X(axis, "axis")                                                            \
    X(sigma, "sigma")                                                          \
    X(nsigma, "nsigma")                                                        \
    X(x, "x")                                                                  \
    X(k, "k")                                                                  \
    /* functions, plain and qualified */                                       \
    X(ML_EM_cy, "ML_EM_cy")                                                    \
    X(process_response_cy, "process_response_cy")                              \
    X(build_gaussian_response, "build_gaussian_response")                      \
    X(richardson_lucy_cy, "richardson_lucy_cy")                                \
    X(q_ML_EM_cy, "tessik.utils.numerics.native.deconvolution.ML_EM_cy")       \
    X(q_process_response_cy,                                                   \
      "tessik.utils.numerics.native.deconvolution.process_response_cy")        \
    X(q_build_gaussian_response,                                               \
      "tessik.utils.numerics.native.deconvolution.build_gaussian_response")    \
    X(q_richardson_lucy_cy,                                                    \
      "tessik.utils.numerics.native.deconvolution.richardson_lucy_cy")         \
    X(q_init, "init tessik.utils.numerics.native.deconvolution")               \
    X(module_name, "tessik.utils.numerics.native.deconvolution")               \
    X(file_name, "tessik/utils/numerics/native/deconvolution")                 \
    /* module spec and namespace */                                            \
    X(name, "name")                                                            \
    X(loader, "loader")                                                        \
    X(origin, "origin")                                                        \
    X(parent, "parent")                                                        \
    X(submodule_search_locations, "submodule_search_locations")                \
    X(dunder_loader, "__loader__")                                             \
    X(dunder_file, "__file__")                                                 \
    X(dunder_package, "__package__")                                           \
    X(dunder_path, "__path__")                                                 \
    X(dunder_builtins, "__builtins__")                                         \
    X(dunder_test, "__test__")                                                 \
    X(np, "np")                                                                \
    X(builtins, "builtins")                                                    \
    X(numpy, "numpy")                                                          \
    X(umath_2, "numpy._core._multiarray_umath")                                \
    X(umath_1, "numpy.core._multiarray_umath")                                 \
    X(array_api, "_ARRAY_API")                                                 \
    /* built-ins looked up at import */                                        \
    X(dunder_import, "__import__")                                             \
    X(enumerate, "enumerate")                                                  \
    X(Ellipsis, "Ellipsis")                                                    \
    X(id, "id")                                                                \
    /* looked up by the buffer checks */                                       \
    X(dunder_buffer, "__buffer__")                                             \
    /* type objects tested at import */                                        \
    X(type, "type")                                                            \
    X(dtype, "dtype")                                                          \
    X(flatiter, "flatiter")                                                    \
    X(broadcast, "broadcast")                                                  \
    X(ndarray, "ndarray")                                                      \
    X(generic, "generic")                                                      \
    X(number, "number")                                                        \
    X(integer, "integer")                                                      \
    X(signedinteger, "signedinteger")                                          \
    X(unsignedinteger, "unsignedinteger")                                      \
    X(inexact, "inexact")                                                      \
    X(floating, "floating")                                                    \
    X(complexfloating, "complexfloating")                                      \
    X(flexible, "flexible")                                                    \
    X(character, "character")                                                  \
    X(ufunc, "ufunc")                                                          \
    /* NumPy functions and keywords called through np */                       \
    X(ones, "ones")                                                            \
    X(empty, "empty")                                                          \
    X(empty_like, "empty_like")                                                \
    X(interp, "interp")                                                        \
    X(float64, "float64")                                                      \
    X(int64, "int64")                                                          \
    X(int32, "int32")                                                          \
    X(left, "left")                                                            \
    X(right, "right")

// The identifiers are numbered from 0 in list order, so y is 0 and offsets is 1. The closing count
// is therefore the number of names: it sizes ModuleState::names and ends the loop in
// create_constants.
enum class Name : int {
#define TESSIK_NAME_ENUM(id, text) id,
    TESSIK_NAMES(TESSIK_NAME_ENUM)
#undef TESSIK_NAME_ENUM
    count
};

// Expands the same list as the enum, so entry i is the text of the Name with value i. A name added
// to the list lands in both at the same position.
inline constexpr const char* name_text[] = {
#define TESSIK_NAME_TEXT(id, text) text,
    TESSIK_NAMES(TESSIK_NAME_TEXT)
#undef TESSIK_NAME_TEXT
};

// The text of a name.
inline constexpr const char* text(Name id) { return name_text[static_cast<int>(id)]; }

// Repeats the text of Name::module_name as a plain C string, for formats that take %s, as in
// run_body. The two spellings have to be changed together.
inline constexpr const char* module_name = "tessik.utils.numerics.native.deconvolution";
inline constexpr const char* short_module_name = "deconvolution";
// Spells the module path out again, so it has to follow any change to module_name.
inline constexpr const char* function_type_name =
    "tessik.utils.numerics.native.deconvolution.native_function";

// Messages.  Format strings of PyErr_Format / PyUnicode_FromFormat, or of
// snprintf where a message is built without the interpreter (format check).
namespace msg {
// import
inline constexpr const char* interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char* reinitialisation =
    "Module 'deconvolution' has already been imported. Re-initialisation is not supported.";
// Takes the compile-time major and minor version, the module name, a phrase such as
// does_not_match, then the runtime major and minor. Versions 3.12 and 3.13 give "version 3.12 of
// module '...' does not match runtime version 3.13".
inline constexpr const char* version_mismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char* does_not_match = "does not match";
// Holds no conversions, so it takes no arguments. The adjacent literals join into one line of
// text, which is why each piece but the last ends in a space.
inline constexpr const char* numpy_import =
    "numpy.core.multiarray failed to import (auto-generated because you didn't call "
    "'numpy.import_array()' after cimporting numpy; use '<void>numpy._import_array' to "
    "disable if you are certain you don't need it).";
// %U takes a Python str object, not a C string: lookup_global passes the interned key itself. It
// is an extension of the interpreter's formatter, so this text cannot go through snprintf.
inline constexpr const char* name_not_defined = "name '%U' is not defined";
inline constexpr const char* not_a_type = "%.200s.%.200s is not a type object";
// The size expected comes before the size found, both as Py_ssize_t. Each name is cut at 200
// bytes, which bounds the length of the message.
inline constexpr const char* type_size_smaller =
    "%.200s.%.200s size changed, may indicate binary incompatibility. "
    "Expected %zd from C header, got %zd from PyObject";
inline constexpr const char* type_size_larger =
    "%s.%s size changed, may indicate binary incompatibility. "
    "Expected %zd from C header, got %zd from PyObject";

// binding
inline constexpr const char* positional_count =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// One of three phrases for the %.8s in positional_count. This one has exactly 8 characters, so a
// longer phrase would be cut there. With 4 required and 3 given, the message reads "takes at least
// 4 positional arguments (3 given)".
inline constexpr const char* at_least = "at least";
inline constexpr const char* at_most = "at most";
// Suits a function whose smallest and largest argument counts are equal, where neither of the
// other two phrases would be accurate.
inline constexpr const char* exactly = "exactly";
// Mixes two kinds of string: the function name is a C string for %s, the keyword a str object for
// %U. Swapping them would make the formatter read the wrong type of pointer.
inline constexpr const char* multiple_values =
    "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* unexpected_keyword =
    "%s() got an unexpected keyword argument '%U'";
// Names only the function, since %U could not print a keyword that is not a str.
inline constexpr const char* keywords_must_be_strings = "%.200s() keywords must be strings";
inline constexpr const char* integer_required = "an integer is required";
// Covers a result that is an instance of a subclass of int, which the text calls deprecated. A
// result that is no int at all has its own message, int_returned_non_int.
inline constexpr const char* int_returned_subclass =
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
    "strict subclass of int is deprecated, and may be removed in a future version of Python.";
inline constexpr const char* int_returned_non_int = "__int__ returned non-int (type %.200s)";
// The argument is the name of the target C type: with c_int the text ends in "convert to int".
inline constexpr const char* value_too_large = "value too large to convert to %.200s";
inline constexpr const char* c_int = "int";
// The order is argument name, expected type, actual type. A list passed for y could read "Argument
// 'y' has incorrect type (expected numpy.ndarray, got list)".
inline constexpr const char* incorrect_type =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char* bool_type = "bool";
inline constexpr const char* cannot_convert = "Cannot convert %.200s to %.200s";
inline constexpr const char* defaults_tuple = "__defaults__ must be set to a tuple object";
// Needs the interpreter's formatter because of %U; %p takes the address that tells two functions
// of the same name apart.
inline constexpr const char* function_repr = "<function %U at %p>";
// run_body raises this as SystemError for a C++ exception other than std::bad_alloc, with
// module_name as the argument.
inline constexpr const char* internal_error = "internal error in %s";

// buffers
inline constexpr const char* wrong_ndim =
    "Buffer has wrong number of dimensions (expected %d, got %d)";
// Each size is followed by its own plural ending, so five arguments are needed. Items of 4 bytes
// against float64_t read "(4 bytes) does not match size of 'float64_t' (8 bytes)".
inline constexpr const char* itemsize_ndarray =
    "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)";
// Same wording as itemsize_ndarray, but %zu requires unsigned size_t arguments where the other
// takes signed Py_ssize_t.
inline constexpr const char* itemsize_buffer =
    "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)";
inline constexpr const char* suboffsets_no_strides = "Buffer exposes suboffsets but no strides";
inline constexpr const char* not_direct = "Buffer not compatible with direct access in dimension %d.";
inline constexpr const char* big_endian = "Big-endian buffer not supported on little-endian compiler";
inline constexpr const char* no_standard_long_double =
    "Python does not define a standard format string size for long double ('g')..";
// The three adjacent %s are opening quote, type name and closing quote. The last %s gets no quotes
// here because the texts in found bring their own: "expected 'double' but got 'int'".
inline constexpr const char* dtype_mismatch = "Buffer dtype mismatch, expected %s%s%s but got %s";
// The first number is the offset at which the field was found, the second the offset expected.
inline constexpr const char* field_offset =
    "Buffer dtype mismatch; next field is at offset %zd but %zd expected";
inline constexpr const char* repeated_arrays = "Cannot handle repeated arrays in format string";
// %c takes a single character passed as an int, not a string.
inline constexpr const char* expected_comma = "Expected a comma in format string, got '%c'";
inline constexpr const char* expected_dimensions = "Expected %d dimension(s), got %d";
inline constexpr const char* unexpected_end_paren =
    "Unexpected end of format string, expected ')'";
inline constexpr const char* unexpected_end_brace =
    "Unexpected end of format string, expected '}'";
inline constexpr const char* expected_brace = "Buffer acquisition: Expected '{' after 'T'";
inline constexpr const char* unexpected_char = "Unexpected format string character: '%c'";
inline constexpr const char* not_understood =
    "Does not understand character buffer dtype format string ('%c')";
// The depth limit is an argument, so the text stays right when the limit changes.
inline constexpr const char* nested_too_deeply =
    "Buffer acquisition: format string nests records more than %d deep";
// Can stand where dtype_mismatch has a type name, for a format that goes on after the last
// expected element: "expected end but got 'double'".
inline constexpr const char* end = "end";
inline constexpr const char* quote = "'";
inline constexpr const char* no_quote = "";
// Goes directly after "byte" in the item size messages, for sizes other than 1.
inline constexpr const char* plural_s = "s";
inline constexpr const char* singular = "";

// kernels: arguments that the numerics cannot run with
inline constexpr const char* none_array = "%s() argument '%s' must be an array, not None";
// The last %s takes one of the needed_ texts below as the reason. A sigma of 3 elements for an
// axis of 5 points reads "has 3 elements, but 5 are needed (one per point of 'axis')".
inline constexpr const char* too_short =
    "%s() argument '%s' has %zd elements, but %zd are needed (%s)";
// The lengths follow the order of the names. richardson_lucy_cy passes x before y, so 4 and 5
// elements read "arguments 'x' and 'y' differ in length (4 and 5)".
inline constexpr const char* lengths_differ =
    "%s() arguments '%s' and '%s' differ in length (%zd and %zd)";
// Both the number of points and the limit are Py_ssize_t arguments; the limit is not written into
// the text.
inline constexpr const char* axis_too_long =
    "%s() argument '%s' has %zd points; at most %zd columns can be indexed";
// The function name is part of the text, so the arguments start with the row. %lld requires long
// long, and int64_t is plain long on some platforms, so positions need a cast before they go
// through the variadic call.
inline constexpr const char* csr_position =
    "ML_EM_cy() row %zd covers positions %lld ... %lld of '%s', which has %zd elements";
// The channel is printed with %d, which fits the int32 elements of indices, while the position
// needs long long and the row and channel count Py_ssize_t.
inline constexpr const char* csr_channel =
    "ML_EM_cy() row %zd, position %lld: channel %d is outside the %zd channels of 'y'";
inline constexpr const char* too_many_columns =
    "%s() argument '%s' has %zd columns; at most %zd can be indexed";
// The count of requests stands between the two array names, so the arguments are function,
// requesting array, count, reference array.
inline constexpr const char* no_reference_rows =
    "%s() argument '%s' holds %zd requests, but '%s' has no rows to interpolate between";
// %R takes an object and prints its repr, so this text too needs the interpreter's formatter. Two
// array names follow the object, and then the row count; the singular "row" suits a count of 1.
inline constexpr const char* one_reference_row =
    "%s() argument '%s' element %zd (%R) lies in the range of '%s' and needs two reference "
    "rows, but '%s' has %zd row";
inline constexpr const char* inputs_changed =
    "%s() arguments '%s' and '%s' changed while the result was being built";
// The shape returned comes first, the shape asked for second. A (3, 4) array in place of (4, 3)
// reads "shape (3, 4) where (4, 3) was asked for".
inline constexpr const char* wrong_shape =
    "np.%s() returned an array of shape (%zd, %zd) where (%zd, %zd) was asked for";
// Names two functions because calls are chained: richardson_lucy_cy hands its arrays to ML_EM_cy
// as caller, so an array made in the inner call can overlap an argument of the outer one. The last
// %s says whose argument it is.
inline constexpr const char* shares_argument =
    "%s(): np.%s() returned an array that shares memory with argument '%s' of %s()";
// Has no argument for the other array, as that one has no parameter name to report.
inline constexpr const char* shares_made =
    "%s(): np.%s() returned an array that shares memory with another array made for the call";
// Puts the length found before the length asked for, as wrong_shape does.
inline constexpr const char* wrong_length = "np.%s() returned %zd elements where %zd were asked for";
// This and the next two texts are reasons for the parentheses at the end of too_short; each names
// the array that sets the required length.
inline constexpr const char* needed_for_axis = "one per point of 'axis'";
inline constexpr const char* needed_for_rows = "one per row of 'matrix'";
inline constexpr const char* needed_per_row = "one per row of 'offsets'";
// Concerns an array that the caller passed in and is therefore named by its parameter. For arrays
// made during the call, moved_made names the NumPy function instead.
inline constexpr const char* moved_argument =
    "%s() argument '%s' was resized or moved while the call was using it";
inline constexpr const char* moved_made =
    "%s(): the array np.%s() returned was resized or moved while the call was using it";
// Applies to arrays made for the call. For an argument over such memory, richardson_lucy_cy reads
// from a copy instead of refusing it.
inline constexpr const char* unaskable_made =
    "%s(): the array np.%s() returned views memory that its base object does not export, so the call could not "
    "tell if it was freed; expected an array that owns its memory";
// The first name is the function that received the response, the second the one that built it.
// richardson_lucy_cy raises it when the response is not a tuple of exactly three items.
inline constexpr const char* bad_response = "%s() got a malformed response from %s()";
}  // namespace msg

// Element types as binding messages name them: NumPy array parameters, and
// plain buffers taken writable or read-only.
namespace element {
// The same 64-bit float has three spellings, depending on how it is taken: float64_t as an array
// parameter, double as a writable buffer and const double as a read-only one.
inline constexpr const char* ndarray_float64 = "float64_t";
inline constexpr const char* ndarray_int64 = "int64_t";
inline constexpr const char* ndarray_int32 = "int32_t";
inline constexpr const char* writable_double = "double";
inline constexpr const char* readonly_double = "const double";
inline constexpr const char* readonly_int64 = "const int64_t";
inline constexpr const char* readonly_int32 = "const int32_t";
}  // namespace element

// What a buffer format holds where an element was expected, by format code.
namespace found {
// The quotes are part of these texts, because dtype_mismatch adds none after "but got". The
// trailing underscore keeps the identifier clear of the C++ keyword.
inline constexpr const char* bool_ = "'bool'";
inline constexpr const char* char_ = "'char'";
// Separate from char_, since C treats char, signed char and unsigned char as three distinct types.
inline constexpr const char* signed_char = "'signed char'";
inline constexpr const char* unsigned_char = "'unsigned char'";
inline constexpr const char* short_ = "'short'";
inline constexpr const char* unsigned_short = "'unsigned short'";
inline constexpr const char* int_ = "'int'";
inline constexpr const char* unsigned_int = "'unsigned int'";
// Names the C type and not a width, because long has 8 bytes on 64-bit Linux but 4 on Windows.
inline constexpr const char* long_ = "'long'";
inline constexpr const char* unsigned_long = "'unsigned long'";
inline constexpr const char* long_long = "'long long'";
inline constexpr const char* unsigned_long_long = "'unsigned long long'";
inline constexpr const char* float_ = "'float'";
inline constexpr const char* double_ = "'double'";
inline constexpr const char* long_double = "'long double'";
inline constexpr const char* complex_float = "'complex float'";
inline constexpr const char* complex_double = "'complex double'";
inline constexpr const char* complex_long_double = "'complex long double'";
// From here on the texts describe a kind of item and name no C type, so they carry no quotes: "but
// got a struct".
inline constexpr const char* record = "a struct";
inline constexpr const char* object = "Python object";
inline constexpr const char* pointer = "a pointer";
inline constexpr const char* string = "a string";
inline constexpr const char* unparsable = "unparsable format string";
}  // namespace found

// Attribute names of the function objects, as the type's tables spell them.
namespace attr {
// CPython reads this member name and __dictoffset__ from a type's member table to learn where the
// instance keeps its vectorcall pointer and its dict. The spelling must match exactly, or the
// entry is just an ordinary member.
inline constexpr const char* vectorcalloffset = "__vectorcalloffset__";
inline constexpr const char* dictoffset = "__dictoffset__";
inline constexpr const char* name = "__name__";
inline constexpr const char* qualname = "__qualname__";
inline constexpr const char* module = "__module__";
inline constexpr const char* code = "__code__";
inline constexpr const char* globals = "__globals__";
inline constexpr const char* doc = "__doc__";
inline constexpr const char* closure = "__closure__";
inline constexpr const char* kwdefaults = "__kwdefaults__";
// The message defaults_tuple spells this name out by itself and has to agree with it.
inline constexpr const char* defaults = "__defaults__";
inline constexpr const char* annotations = "__annotations__";
inline constexpr const char* dict = "__dict__";
// pickle and copy look this method up by name, so its spelling is fixed by their protocol.
inline constexpr const char* reduce = "__reduce__";
}  // namespace attr

// Source lines reported in traceback entries.
namespace line {
// add_traceback passes such a number to PyCode_NewEmpty together with Name::file_name, so it
// counts lines of the file shown under that name, not of the C++ sources.
inline constexpr int init = 1;
inline constexpr int init_numpy = 6;

inline constexpr int ml_em = 160;
inline constexpr int ml_em_iterations = 166;
inline constexpr int ml_em_lambda = 168;
// A body line stands for the whole body: run_body reports every failure inside it at this one
// number.
inline constexpr int ml_em_body = 196;

inline constexpr int process_response = 232;
inline constexpr int process_response_body = 262;

// The three parameters follow at one line each: axis at 337 + 1, sigma at 337 + 2 and nsigma at
// 337 + 3.
inline constexpr int gaussian = 337;
inline constexpr int gaussian_axis = 338;
inline constexpr int gaussian_sigma = 339;
inline constexpr int gaussian_nsigma = 340;
inline constexpr int gaussian_body = 352;

// Parameters count on from here, one line each: k is the third, 384 + 3 = 387, iterations the
// fifth, 389, and the lambda the seventh, 391. The parameter table gives a line only to its real
// and integer rows, so the numbers in between have no constant.
inline constexpr int richardson_lucy = 384;
inline constexpr int richardson_lucy_k = 387;
inline constexpr int richardson_lucy_iterations = 389;
inline constexpr int richardson_lucy_lambda = 391;
// Shared by all failures in the body of richardson_lucy_cy, whichever step raised them.
inline constexpr int richardson_lucy_body = 398;
}  // namespace line

}  // namespace tessik::texts
