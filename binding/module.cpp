// The extension module _pathtrie: a table of its Python surface. Each method
// converts its arguments, calls one core operation and converts the result.
//
// Methods take `self` by reference, so that pybind11 refuses None in its place
// with a TypeError instead of handing the core a null object.
//
// insert() gathers its path into the core's pending batch (PathTrie::gather);
// every method that reads the trie places that batch first, so that what a
// caller sees is what inserting at once would show.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "hash_split.hpp"
#include "listing.hpp"
#include "parallel_tries.hpp"
#include "path_trie.hpp"
#include "path_trie_iterator.hpp"
#include "sorted_listing.hpp"
#include "system_memory.hpp"
#include "walk_ahead.hpp"

namespace py = pybind11;

// A path argument: the bytes of a str (its UTF-8 form, which the interpreter
// keeps), of a bytes or of a bytearray object, viewed in place. The object is
// an argument of the call and outlives it; no Python code runs while the core
// reads the bytes, so a bytearray cannot change under them.
struct PathArgument {
    std::string_view bytes;
};

// The objects of the two types. Each extends pybind11's instance by a field,
// which gives its type an instance layout of its own. CPython lets __class__
// (and a class's __bases__) be assigned between types of the same layout, and
// the self caster trusts an object's type; with layouts of their own, either
// type and its subclasses can trade classes only among themselves, never with
// the other type or with another module's pybind11 type, and no class derives
// from both.
//
// A PathTrie object: pybind11's instance, then whether a method of the trie
// runs without the GIL. It is set and cleared with the GIL held, and read by
// every call on the trie or on one of its iterators, which holds the GIL too.
struct TrieObject {
    py::detail::instance base;
    bool in_use;
};

// The trie of a method that lets the GIL go while it works: the core object
// and the Python object it lives in, which the method marks in use.
struct ReleasedTrie {
    lumindar::PathTrie* trie;
    TrieObject* object;
};

// A PathTrieIterator object: pybind11's instance, then the trie object whose
// core the iterator walks.
struct IteratorObject {
    py::detail::instance base;
    // Strong, set by PathTrie.__iter__ and released only after the core
    // iterator, which points into the trie, is destroyed.
    PyObject* trie;
};

// Any iterable of paths for insert_many(), except a single path: a str, bytes
// or bytearray would be taken apart into one path per character.
struct PathIterable {
    py::object items;
};

namespace {

// The bytes of `object` if it is a str, bytes or bytearray (or of a subclass),
// else nothing. A str that has no UTF-8 form leaves its error set.
std::optional<std::string_view> path_bytes(PyObject* object) {
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        if (data == nullptr) {
            return std::nullopt;
        }
        return std::string_view(data, static_cast<std::size_t>(size));
    }
    if (PyBytes_Check(object)) {
        return std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    }
    if (PyByteArray_Check(object)) {
        return std::string_view(PyByteArray_AS_STRING(object),
                                static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
    }
    return std::nullopt;
}

bool is_single_path(PyObject* object) {
    return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
}

}  // namespace

namespace pybind11::detail {

// Accepts exactly what pybind11's std::string caster accepts (str, bytes,
// bytearray and their subclasses), without copying the bytes.
template <>
struct type_caster<PathArgument> {
    PYBIND11_TYPE_CASTER(PathArgument, const_name("str"));

    bool load(handle source, bool) {
        if (source.ptr() == nullptr) {
            return false;
        }
        const std::optional<std::string_view> bytes = path_bytes(source.ptr());
        if (!bytes) {
            // A str that cannot be encoded (a lone surrogate) is refused like an
            // argument of a wrong type; any other error, MemoryError when the
            // UTF-8 form cannot be allocated, is raised as it is.
            if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                throw error_already_set();
            }
            PyErr_Clear();
            return false;
        }
        value.bytes = *bytes;
        return true;
    }
};

template <>
struct type_caster<PathIterable> {
    PYBIND11_TYPE_CASTER(PathIterable, const_name("collections.abc.Iterable[str | bytes | bytearray]"));

    bool load(handle source, bool) {
        if (source.ptr() == nullptr || is_single_path(source.ptr())) {
            return false;
        }
        value.items = reinterpret_borrow<object>(source);
        return true;
    }
};

// The token of the Python type that wraps Core (PyType_GetBaseByToken): the
// address of Core's typeid, the same in every interpreter.
template <typename Core>
void* type_token() {
    return const_cast<std::type_info*>(&typeid(Core));
}

// The caster of a bound core object passed as `self`. It refuses an object that
// holds no core object (one made by calling the type's __new__ alone, so that
// __init__ never ran) and None, like an argument of a wrong type: pybind11's
// generic caster would hand out unconstructed storage for the first and a null
// object for the second. Results are cast by pybind11's generic caster.
//
// Each interpreter that loads the module (legacy subinterpreters do) registers
// types of its own, which die with it. The caster recognises them by their
// token, which a subclass finds among its bases, and so needs neither a lookup
// in the running interpreter's registry nor anything kept between calls. It
// takes only an object laid out for one pybind11 type (its value and holder in
// the instance itself): that of a class derived from this type and another
// module's pybind11 type too holds several, and nothing here tells which one is
// the core object.
template <typename Core>
class constructed_only_caster {
public:
    static constexpr auto name = const_name<Core>();
    template <typename T>
    using cast_op_type = detail::cast_op_type<T>;

    bool load(handle source, bool) {
        if (PyType_GetBaseByToken(Py_TYPE(source.ptr()), type_token<Core>(), nullptr) != 1) {
            return false;
        }
        auto* object = reinterpret_cast<instance*>(source.ptr());
        if (!object->simple_layout) {
            return false;
        }
        value_and_holder holder(object, nullptr, 0, 0);
        if (!holder.holder_constructed()) {
            return false;
        }
        value_ = holder.template value_ptr<Core>();
        return true;
    }

    operator Core&() { return *value_; }

    template <typename Source>
    static handle cast(Source&& source, return_value_policy policy, handle parent) {
        return type_caster_base<Core>::cast(std::forward<Source>(source), policy, parent);
    }

private:
    Core* value_ = nullptr;
};

// Refuses the call, raising RuntimeError, while a method of the trie object
// `trie` (which may be null) runs on another thread without the GIL: the core
// is not made for two threads at once, and the other thread may be changing it.
inline void refuse_if_in_use(PyObject* trie) {
    if (trie != nullptr && reinterpret_cast<TrieObject*>(trie)->in_use) {
        throw std::runtime_error("PathTrie is in use by another thread");
    }
}

template <>
class type_caster<lumindar::PathTrie> : public constructed_only_caster<lumindar::PathTrie> {
public:
    bool load(handle source, bool convert) {
        if (!constructed_only_caster::load(source, convert)) {
            return false;
        }
        refuse_if_in_use(source.ptr());
        return true;
    }
};

template <>
class type_caster<ReleasedTrie> {
public:
    PYBIND11_TYPE_CASTER(ReleasedTrie, const_name<lumindar::PathTrie>());

    bool load(handle source, bool convert) {
        type_caster<lumindar::PathTrie> trie;
        if (!trie.load(source, convert)) {
            return false;
        }
        value = {&static_cast<lumindar::PathTrie&>(trie), reinterpret_cast<TrieObject*>(source.ptr())};
        return true;
    }
};

template <>
class type_caster<lumindar::PathTrieIterator>
    : public constructed_only_caster<lumindar::PathTrieIterator> {
public:
    bool load(handle source, bool convert) {
        if (!constructed_only_caster::load(source, convert)) {
            return false;
        }
        refuse_if_in_use(reinterpret_cast<IteratorObject*>(source.ptr())->trie);
        return true;
    }
};

// Call policy of PathTrie.__iter__: the returned iterator keeps `self`, its
// trie, alive by a reference of its own (IteratorObject::trie), where
// keep_alive<0, 1> would hold it in pybind11's internals, out of the cycle
// collector's sight. keep_alive also runs when the arguments did not convert,
// and then takes pybind11's marker for "try the next overload" for the result
// and dereferences it; this one acts on a real result only, which is always a
// new iterator object (pybind11 moves the returned core iterator into one).
struct result_keeps_self_alive {};

template <>
struct process_attribute<result_keeps_self_alive>
    : process_attribute_default<result_keeps_self_alive> {
    static void postcall(function_call& call, handle result) {
        if (result && result.ptr() != PYBIND11_TRY_NEXT_OVERLOAD) {
            reinterpret_cast<IteratorObject*>(result.ptr())->trie = call.args[0].inc_ref().ptr();
        }
    }
};

}  // namespace pybind11::detail

using lumindar::PathTrie;
using lumindar::PathTrieIterator;

namespace {

// A path from the core as a str, decoded as strict UTF-8 straight from its
// bytes; a path that is not UTF-8 raises UnicodeDecodeError.
py::str decoded(std::string_view path) {
    PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), nullptr);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// The one byte of a separator argument. '/' cannot separate paths.
char separator_byte(const py::bytes& separator) {
    const std::string_view bytes = separator;
    if (bytes.size() != 1 || bytes.front() == '/') {
        throw py::value_error("separator must be a single byte other than b'/'");
    }
    return bytes.front();
}

// A buffer of bytes exported by an object for the duration of one call; while
// it is held, a bytearray cannot be resized.
class ExportedBytes {
public:
    explicit ExportedBytes(const py::buffer& source) {
        if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ExportedBytes(const ExportedBytes&) = delete;
    ExportedBytes& operator=(const ExportedBytes&) = delete;
    ~ExportedBytes() { PyBuffer_Release(&view_); }

    std::string_view bytes() const noexcept {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_;
};

// Marks a trie object in use for its lifetime (refuse_if_in_use): while a
// method lets the GIL go, or runs Python code that could reach the trie (a
// file's write()), the core's work on it must not see it change.
class InUse {
public:
    explicit InUse(TrieObject* trie) : trie_(trie) { trie_->in_use = true; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() { trie_->in_use = false; }

private:
    TrieObject* trie_;
};

// Returns work(), run without the GIL and with the trie object, if any,
// marked in use; the mark goes once the GIL is back. What the core reads
// meanwhile must stay valid without the GIL: a buffer argument is exported
// for the whole call, and arguments that another thread could change are
// copied first.
template <typename Work>
decltype(auto) without_gil(TrieObject* trie, Work&& work) {
    std::optional<InUse> in_use;
    if (trie != nullptr) {
        in_use.emplace(trie);
    }
    const py::gil_scoped_release released;
    return work();
}

// Places the trie's gathered paths, as every reader does first: without the
// GIL when there are any to place.
void place_gathered(ReleasedTrie self) {
    if (self.trie->has_gathered()) {
        without_gil(self.object, [&] { self.trie->place_gathered(); });
    } else {
        self.trie->place_gathered();
    }
}

// Writes all of `data` through `write`, a binary file's write(): one that
// takes part of it (a raw file's may) is given the rest, one that takes
// nothing (None or 0) raises BlockingIOError, and one that does not count
// what it took took it all.
void write_whole(const py::object& write, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const std::string_view rest = data.substr(written);
        const py::object result = write(py::bytes(rest.data(), rest.size()));
        if (!result.is_none() && !PyLong_Check(result.ptr())) {
            return;
        }
        const std::size_t taken = result.is_none() ? 0 : result.cast<std::size_t>();
        if (taken == 0) {
            PyErr_SetString(PyExc_BlockingIOError, "write() took none of the listing");
            throw py::error_already_set();
        }
        written += std::min(taken, rest.size());
    }
}

// The path in item `index` of the paths given to `method`; anything else
// raises TypeError naming the item.
std::string_view item_path(PyObject* item, std::size_t index, const char* method = "insert_many") {
    if (const std::optional<std::string_view> bytes = path_bytes(item)) {
        return *bytes;
    }
    if (PyErr_Occurred() != nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            throw py::error_already_set();  // MemoryError, when the UTF-8 form cannot be allocated
        }
        py::raise_from(PyExc_TypeError, (std::string(method) + "(): item " + std::to_string(index) +
                                         " is a str with no UTF-8 form").c_str());
        throw py::error_already_set();
    }
    throw py::type_error(std::string(method) + "(): item " + std::to_string(index) + " is " +
                         Py_TYPE(item)->tp_name + ", not str, bytes or bytearray");
}

std::size_t insert_many(PathTrie& trie, const PathIterable& paths) {
    PyObject* items = paths.items.ptr();
    // A list or tuple is read in place, without the iterator protocol, and its
    // paths go to the core in batches as large as the core's, which it puts
    // in a better order: no Python code runs until the end, so neither the
    // sequence nor its items can change on the way.
    if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
        const std::size_t count = static_cast<std::size_t>(Py_SIZE(items));
        PyObject** sequence = PySequence_Fast_ITEMS(items);
        std::pmr::vector<std::string_view> batch(std::min(count, PathTrie::bulk_batch_paths),
                                                 lumindar::system_memory());
        for (std::size_t first = 0; first < count; first += batch.size()) {
            const std::size_t size = std::min(batch.size(), count - first);
            for (std::size_t index = 0; index < size; ++index) {
                try {
                    batch[index] = item_path(sequence[first + index], first + index);
                } catch (...) {
                    trie.insert_many(std::span(batch.data(), index));
                    throw;
                }
            }
            trie.insert_many(std::span(batch.data(), size));
        }
        return count;
    }
    // Any other iterable runs Python code for each item, which may change the
    // item or read the trie: each path is taken (gathered, as by insert()) as
    // soon as it is read.
    const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(items));
    if (!iterator) {
        throw py::error_already_set();
    }
    std::size_t index = 0;
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        const py::object item = py::reinterpret_steal<py::object>(next);
        trie.gather(item_path(item.ptr(), index++));
    }
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return index;
}

// A list of `length` places, to be filled with PyList_SET_ITEM. Raises
// MemoryError if it cannot be made, where pybind11's list constructor raises
// RuntimeError.
py::typing::List<py::str> new_list(std::size_t length) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(length));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::typing::List<py::str>>(list);
}

py::list int_list(const std::vector<std::size_t>& numbers) {
    py::list list(numbers.size());
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        list[index] = py::int_(numbers[index]);
    }
    return list;
}

// What insert_sorted() and insert_sorted_lines() return: (records inserted,
// first key, last key, first edge, last edge, problem), the keys as bytes or
// None, each edge a list of prefix lengths, and the problem None or (kind,
// the refused key).
py::tuple sorted_summary(const lumindar::SortedKeys& keys) {
    const auto key_or_none = [&keys](std::string_view key) -> py::object {
        if (keys.taken() == 0) {
            return py::none();
        }
        return py::bytes(key.data(), key.size());
    };
    py::object problem = py::none();
    if (keys.problem() != lumindar::SortedKeys::Problem::none) {
        const char* kind = keys.problem() == lumindar::SortedKeys::Problem::unsorted ? "unsorted" : "not normal";
        problem = py::make_tuple(kind, py::bytes(keys.refused().data(), keys.refused().size()));
    }
    return py::make_tuple(keys.taken(), key_or_none(keys.first()), key_or_none(keys.last()),
                          int_list(keys.first_edge()), int_list(keys.last_edge()), problem);
}

// A bytes object of `size` bytes, to be filled in place. Raises MemoryError if
// it cannot be made.
py::bytes new_bytes(std::size_t size) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(bytes);
}

// `bytes`, made by new_bytes(), cut to its first `size` bytes. Raises
// MemoryError if that fails, and `bytes` is freed.
py::bytes cut_bytes(py::bytes bytes, std::size_t size) {
    PyObject* cut = bytes.release().ptr();
    if (_PyBytes_Resize(&cut, static_cast<Py_ssize_t>(size)) != 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(cut);
}

// The number of buckets argument: at least one.
std::uint32_t bucket_count(std::uint32_t buckets) {
    if (buckets == 0) {
        throw py::value_error("buckets must be at least 1");
    }
    return buckets;
}

// The key argument of the bucket methods: None for CRC-32, else 16 bytes,
// the two words of the key in little-endian order.
lumindar::BucketKey bucket_key(const py::object& key) {
    if (key.is_none()) {
        return std::nullopt;
    }
    if (!PyBytes_Check(key.ptr())) {
        throw py::type_error(std::string("key must be bytes or None, not ") + Py_TYPE(key.ptr())->tp_name);
    }
    const std::string_view bytes(PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
    if (bytes.size() != 16) {
        throw py::value_error("key must be 16 bytes");
    }
    return lumindar::HashKey{lumindar::little_endian_word(bytes.data(), 8),
                             lumindar::little_endian_word(bytes.data() + 8, 8)};
}

// The bytes objects of a list of sorted listings, held, and views of them.
// The views stay valid as long as this lives: another thread may take the
// runs out of the list while a merge runs without the GIL, but bytes
// objects never change.
struct HeldListings {
    std::vector<py::object> held;
    std::vector<std::string_view> listings;
    std::size_t size = 0;  // of all the listings

    HeldListings(const py::list& runs, const char* method) {
        const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(runs.ptr()));
        held.reserve(count);
        listings.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            PyObject* run = PyList_GET_ITEM(runs.ptr(), index);
            if (!PyBytes_Check(run)) {
                throw py::type_error(std::string(method) + "(): item " + std::to_string(index) + " is " +
                                     Py_TYPE(run)->tp_name + ", not bytes");
            }
            held.push_back(py::reinterpret_borrow<py::object>(run));
            listings.emplace_back(PyBytes_AS_STRING(run), static_cast<std::size_t>(PyBytes_GET_SIZE(run)));
            size += listings.back().size();
        }
    }
};

// Type setup: gives the Python type that wraps Core its token.
template <typename Core>
void mark_type(PyHeapTypeObject* type) {
    type->ht_token = py::detail::type_token<Core>();
}

// Type setup of PathTrie: its objects are TrieObjects.
void set_up_trie_type(PyHeapTypeObject* heap_type) {
    mark_type<PathTrie>(heap_type);
    heap_type->ht_type.tp_basicsize = sizeof(TrieObject);
}

// Type setup of PathTrieIterator: its objects are IteratorObjects, and the
// cycle collector sees their reference to the trie, so that a trie that holds
// an iterator over itself (in an attribute of a subclass) is freed. There is
// no tp_clear, so that the reference goes only with the iterator: every cycle
// through an iterator also runs through objects that the collector clears
// (the attributes or slots of a trie subclass, the attributes of a class).
void set_up_iterator_type(PyHeapTypeObject* heap_type) {
    mark_type<PathTrieIterator>(heap_type);
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_basicsize = sizeof(IteratorObject);
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(reinterpret_cast<IteratorObject*>(self)->trie);
        return 0;
    };
    type->tp_dealloc = [](PyObject* self) {
        PyObject* trie = std::exchange(reinterpret_cast<IteratorObject*>(self)->trie, nullptr);
        py::detail::pybind11_object_dealloc(self);  // destroys the core iterator
        Py_XDECREF(trie);
    };
}

// PathTrie.insert() called the usual way, trie.insert(path) with a str,
// bytes or bytearray, without pybind11's dispatch, which costs more than
// gathering the path does. Every other call, and every refusal, goes on to
// pybind11's dispatch as before, which raises what it always raised.
PyObject* insert_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) == 2 && kwnames == nullptr) {
        try {
            py::detail::type_caster<PathTrie> self;
            if (self.load(args[0], true)) {
                if (const std::optional<std::string_view> path = path_bytes(args[1])) {
                    static_cast<PathTrie&>(self).gather(*path);
                    Py_RETURN_NONE;
                }
                PyErr_Clear();
            }
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
    }
    // pybind11's dispatcher, as it declares itself (its count unsigned).
    using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);
    auto* function = reinterpret_cast<PyCFunctionObject*>(callable);
    return reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(function->m_ml->ml_meth))(
        function->m_self, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
}

// Makes calls of PyTrie.insert through the vectorcall protocol (every call
// from Python code) go to insert_vectorcall(). The method stays pybind11's
// function, with its name, docstring and signature; only the entry that
// vectorcall takes changes.
void call_insert_directly(const py::class_<PathTrie>& trie_type) {
    PyObject* method = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(trie_type.ptr())->tp_dict, "insert");
    if (method == nullptr || !PyInstanceMethod_Check(method) || !PyCFunction_Check(PyInstanceMethod_GET_FUNCTION(method)) ||
        PyCFunction_GET_FLAGS(PyInstanceMethod_GET_FUNCTION(method)) != (METH_FASTCALL | METH_KEYWORDS)) {
        py::pybind11_fail("PathTrie.insert is not the function pybind11 makes");
    }
    reinterpret_cast<PyCFunctionObject*>(PyInstanceMethod_GET_FUNCTION(method))->vectorcall = insert_vectorcall;
}

// PathTrie.unique_paths_of(): the parallel job over a stream of chunks. The
// next chunk is asked for (and read, by the iterator's Python code) while the
// one before it goes in without the GIL; its export is held until its
// insertion has ended, so no chunk is released while it is read.
py::tuple unique_paths_of(const py::iterable& chunks, const py::object& file, std::size_t jobs,
                          const py::bytes& separator, const py::bytes& end, bool sort, bool directories) {
    const char in = separator_byte(separator);
    const char out = separator_byte(end);
    if (jobs == 0) {
        throw py::value_error("jobs must be at least 1");
    }
    const py::object write = file.is_none() ? py::object() : file.attr("write");
    // Declared before the tries, so that an insertion still running when an
    // exception leaves is waited for (by the tries' destructor) before its
    // chunk is released.
    std::unique_ptr<ExportedBytes> inserting;
    lumindar::ParallelTries tries(jobs);
    std::size_t records = 0;
    for (const py::handle chunk : py::iter(chunks)) {
        if (!PyObject_CheckBuffer(chunk.ptr())) {
            throw py::type_error(std::string("unique_paths_of(): a chunk is ") + Py_TYPE(chunk.ptr())->tp_name +
                                 ", not a bytes-like object");
        }
        auto next = std::make_unique<ExportedBytes>(py::reinterpret_borrow<py::buffer>(chunk));
        records += without_gil(nullptr, [&] { return tries.finish_insert_lines(); });
        inserting = std::move(next);
        tries.start_insert_lines(inserting->bytes(), in);
    }
    records += without_gil(nullptr, [&] { return tries.finish_insert_lines(); });
    inserting.reset();
    without_gil(nullptr, [&] { tries.settle(); });
    const lumindar::ParallelTries::Counts counts = tries.count();
    std::size_t written = 0;
    if (!file.is_none()) {
        std::optional<lumindar::ParallelListing> listing;
        without_gil(nullptr, [&] { listing.emplace(tries, sort, directories, out); });
        for (;;) {
            const std::string_view block = without_gil(nullptr, [&] { return listing->next(); });
            if (block.empty()) {
                break;
            }
            write_whole(write, block);
        }
        written = listing->paths();
    }
    return py::make_tuple(records, counts.unique_paths, counts.directories, written);
}

}  // namespace

PYBIND11_MODULE(_pathtrie, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "High-performance unique path generator using a trie.";

    // Registered first, so that the signature of PathTrie.__iter__ names it.
    py::class_<PathTrieIterator>(m, "PathTrieIterator",
                                 py::custom_type_setup(set_up_iterator_type))
        .def(
            "__iter__", [](PathTrieIterator& self) -> PathTrieIterator& { return self.iter(); },
            py::return_value_policy::reference_internal, "Returns self as an iterator.")
        .def(
            "__next__",
            [](PathTrieIterator& self) { return decoded(self.advance()); },
            "Returns the next unique path string.");

    py::class_<PathTrie> trie_type(m, "PathTrie", py::custom_type_setup(set_up_trie_type));
    trie_type
        .def(py::init<>())
        // The iterator refers to the trie's tables: it keeps the trie alive.
        .def(
            "__iter__", [](PathTrie& self) { return PathTrieIterator(self); },
            py::detail::result_keeps_self_alive(),
            "Returns all unique paths as a generator of strings.")
        .def(
            "clear", [](PathTrie& self) { self.clear(); }, "Clears the entire trie.")
        .def(
            "insert", [](PathTrie& self, PathArgument path) { self.gather(path.bytes); },
            py::arg("path"), "Inserts a single path into a trie.")
        .def(
            "get_all_unique_paths",
            [](PathTrie& self) {
                self.place_gathered();
                // The list is made at its final length and filled straight from
                // the walk, each path decoded from the blocks the walk fills
                // ahead. The trie cannot change meanwhile: nothing here runs
                // Python code or lets the GIL go.
                py::typing::List<py::str> paths = new_list(self.count_unique_paths());
                Py_ssize_t index = 0;
                lumindar::for_each_path_walked_ahead(self, [&](std::string_view path) {
                    PyList_SET_ITEM(paths.ptr(), index++, decoded(path).release().ptr());
                });
                return paths;
            },
            "Returns all unique paths as a list of strings.")
        .def("insert_many", &insert_many, py::arg("paths"),
             "Inserts every path of an iterable, as insert() would one after another; "
             "returns the number of paths.")
        .def(
            "insert_lines",
            [](ReleasedTrie self, const py::buffer& data, const py::bytes& separator) {
                const char byte = separator_byte(separator);
                const ExportedBytes exported(data);
                return without_gil(self.object, [&] { return self.trie->insert_lines(exported.bytes(), byte); });
            },
            py::arg("data"), py::arg("separator") = py::bytes("\n"),
            "Inserts every record of a bytes-like object, split at a one-byte separator; "
            "returns the number of records.")
        .def(
            "join_unique_paths",
            [](ReleasedTrie self, const py::bytes& separator) {
                const char byte = separator_byte(separator);
                place_gathered(self);
                // The bytes object is nobody else's until it is returned.
                py::bytes joined = new_bytes(self.trie->joined_size());
                without_gil(self.object,
                            [&] { lumindar::join_unique_paths(*self.trie, byte, PyBytes_AS_STRING(joined.ptr())); });
                return joined;
            },
            py::arg("separator") = py::bytes("\n"),
            "Returns all unique paths as one bytes object, each path followed by the separator.")
        .def(
            "count_unique_paths",
            [](ReleasedTrie self) {
                place_gathered(self);
                return self.trie->count_unique_paths();
            },
            "Returns the number of unique paths.")
        .def(
            "join_paths",
            [](ReleasedTrie self, const py::bytes& separator, bool sort, bool directories) {
                const char byte = separator_byte(separator);
                place_gathered(self);
                // Made at the size of the whole listing, then cut to what was
                // written: the pages of a large allocation take memory only
                // once written.
                py::bytes joined = new_bytes(self.trie->joined_size());
                const std::size_t written = without_gil(self.object, [&] {
                    return lumindar::join_paths(*self.trie, byte, sort, directories, PyBytes_AS_STRING(joined.ptr()));
                });
                return cut_bytes(std::move(joined), written);
            },
            py::arg("separator") = py::bytes("\n"), py::kw_only(), py::arg("sort") = false,
            py::arg("directories") = false,
            "Returns unique paths as one bytes object, each path followed by the separator: "
            "sorted bytewise if sort is true, and only those with a path below them if "
            "directories is true.")
        .def(
            "insert_sorted",
            [](PathTrie& self, const py::list& paths) {
                // The keys' views stay valid to the end: the list holds its
                // items, and no Python code runs until then.
                lumindar::SortedKeys keys;
                const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(paths.ptr()));
                for (std::size_t index = 0; index < count; ++index) {
                    const std::string_view path = item_path(PyList_GET_ITEM(paths.ptr(), index), index, "insert_sorted");
                    if (!lumindar::insert_sorted(self, path, keys)) {
                        break;
                    }
                }
                return sorted_summary(keys);
            },
            py::arg("paths"),
            "Inserts the paths of a list up to the first that breaks the promise of sorted input "
            "(normal form, byte order); returns (records inserted, first key, last key, first edge, "
            "last edge, problem): the keys as bytes, the edges as lengths of the prefixes of the first "
            "and the last key that are paths of the keys, the problem None or (kind, refused key).")
        .def(
            "insert_sorted_lines",
            [](ReleasedTrie self, const py::buffer& data, const py::bytes& separator) {
                const char byte = separator_byte(separator);
                const ExportedBytes exported(data);
                lumindar::SortedKeys keys;
                without_gil(self.object, [&] { lumindar::insert_sorted_lines(*self.trie, exported.bytes(), byte, keys); });
                return sorted_summary(keys);
            },
            py::arg("data"), py::arg("separator") = py::bytes("\n"),
            "Inserts the records of a bytes-like object, split at a one-byte separator, up to the "
            "first that breaks the promise of sorted input; returns what insert_sorted() returns.")
        .def(
            "count_unique_paths_by_hash",
            [](ReleasedTrie self, std::uint32_t buckets, const py::object& key) {
                const std::uint32_t count = bucket_count(buckets);
                const lumindar::BucketKey hash_key = bucket_key(key);
                place_gathered(self);
                return int_list(without_gil(
                    self.object, [&] { return lumindar::count_unique_paths_by_hash(*self.trie, count, hash_key); }));
            },
            py::arg("buckets"), py::kw_only(), py::arg("key") = py::none(),
            "Returns the number of unique paths in each bucket, a path's bucket being its CRC-32 "
            "(as zlib.crc32 computes it) modulo the number of buckets, or with a key (16 bytes) its "
            "keyed hash, the same in every trie under the same key and unknown without it.")
        .def(
            "join_unique_paths_by_hash",
            [](ReleasedTrie self, std::uint32_t buckets, const py::bytes& separator, bool sort,
               const py::object& key) {
                const char byte = separator_byte(separator);
                const std::uint32_t count = bucket_count(buckets);
                const lumindar::BucketKey hash_key = bucket_key(key);
                place_gathered(self);
                // Either hash spreads a listing's paths evenly over the buckets, so
                // a quarter more than an even share and a page is room enough,
                // and the pages left unwritten are never touched. That spares
                // a walk that only sizes the buckets (a quarter of the whole
                // join); a bucket that needs more (a few long paths, or names
                // chosen to meet in one bucket) is sized and written again.
                const auto joined_in = [&](const std::vector<std::size_t>& room) -> std::optional<py::list> {
                    std::vector<py::bytes> bytes;
                    std::vector<char*> outs;
                    for (const std::size_t size : room) {
                        bytes.push_back(new_bytes(size));
                        outs.push_back(PyBytes_AS_STRING(bytes.back().ptr()));
                    }
                    const auto written = without_gil(self.object, [&] {
                        return lumindar::join_unique_paths_by_hash(*self.trie, byte, sort, outs, room, hash_key);
                    });
                    if (!written) {
                        return std::nullopt;
                    }
                    py::list joined(count);
                    for (std::uint32_t index = 0; index < count; ++index) {
                        joined[index] = cut_bytes(std::move(bytes[index]), (*written)[index]);
                    }
                    return joined;
                };
                const std::size_t even_share = self.trie->joined_size() / count;
                if (auto joined = joined_in(std::vector<std::size_t>(count, even_share + even_share / 4 + 4096))) {
                    return *std::move(joined);
                }
                // With the room each bucket needs, the join fits.
                return joined_in(without_gil(self.object, [&] {
                           return lumindar::joined_sizes_by_hash(*self.trie, count, hash_key);
                       })).value();
            },
            py::arg("buckets"), py::arg("separator") = py::bytes("\n"), py::kw_only(), py::arg("sort") = false,
            py::arg("key") = py::none(),
            "Returns the unique paths in buckets by CRC-32, or by the keyed hash of a key, as "
            "count_unique_paths_by_hash() counts them: a list of bytes objects, each path followed "
            "by the separator, sorted bytewise within each bucket if sort is true.")
        .def(
            "join_unique_paths_except_prefixes",
            [](ReleasedTrie self, PathArgument key, const py::bytes& separator) {
                const char byte = separator_byte(separator);
                // A bytearray key could change once the GIL is let go.
                const std::string own_key(key.bytes);
                place_gathered(self);
                py::bytes joined = new_bytes(self.trie->joined_size());
                const std::size_t written = without_gil(self.object, [&] {
                    return lumindar::join_unique_paths_except_prefixes(*self.trie, own_key, byte,
                                                                       PyBytes_AS_STRING(joined.ptr()));
                });
                return cut_bytes(std::move(joined), written);
            },
            py::arg("key"), py::arg("separator") = py::bytes("\n"),
            "Returns what join_unique_paths() returns, without the paths that are byte prefixes of the key.")
        .def_static(
            "merge_sorted_listings",
            [](const py::list& runs, const py::bytes& separator) {
                const char byte = separator_byte(separator);
                const HeldListings held(runs, "merge_sorted_listings");
                // A last record without its separator gets one.
                py::bytes merged = new_bytes(held.size + held.listings.size());
                const std::size_t written = without_gil(nullptr, [&] {
                    return lumindar::merge_sorted_listings(held.listings, byte, PyBytes_AS_STRING(merged.ptr()));
                });
                return cut_bytes(std::move(merged), written);
            },
            py::arg("runs"), py::arg("separator") = py::bytes("\n"),
            "Returns the records of a list of bytes objects, each a listing sorted bytewise and split "
            "at a one-byte separator, merged in bytewise order with each record once, each followed "
            "by the separator.")
        .def(
            "__len__",
            [](PathTrie& self) {
                self.place_gathered();
                return self.count_unique_paths();
            },
            "Returns the number of unique paths.")
        .def(
            "__contains__",
            [](PathTrie& self, PathArgument path) {
                self.place_gathered();
                return self.contains(path.bytes);
            },
            py::arg("path"),
            "Returns whether a path, split and normalised as insert() does it, is stored.")
        .def(
            "write_paths",
            [](ReleasedTrie self, const py::object& file, const py::bytes& separator, bool sort, bool directories) {
                const char byte = separator_byte(separator);
                const py::object write = file.attr("write");
                place_gathered(self);
                // write() runs Python code: until the walk ends, any call on the
                // trie is refused, from this thread too.
                const InUse in_use(self.object);
                std::optional<lumindar::WalkAhead> ahead;
                try {
                    ahead.emplace(*self.trie, lumindar::WalkAheadListing{sort, directories, byte, std::nullopt});
                } catch (const std::system_error&) {
                    // No thread to walk ahead: the listing is joined whole instead.
                    std::string joined(self.trie->joined_size(), '\0');
                    joined.resize(lumindar::join_paths(*self.trie, byte, sort, directories, joined.data()));
                    write_whole(write, joined);
                    std::size_t paths = 0;
                    lumindar::walk_listing<lumindar::NoCarry>(self.trie->root(), false, directories,
                                                              [&paths](std::string_view, lumindar::NoCarry) { ++paths; });
                    return paths;
                }
                std::size_t paths = 0;
                for (;;) {
                    const lumindar::PathBlock& block = without_gil(nullptr, [&]() -> const lumindar::PathBlock& { return ahead->next(); });
                    if (block.ends.empty()) {
                        return paths;
                    }
                    write_whole(write, block.bytes);
                    paths += block.ends.size();
                }
            },
            py::arg("file"), py::arg("separator") = py::bytes("\n"), py::kw_only(), py::arg("sort") = false,
            py::arg("directories") = false,
            "Writes what join_paths() returns to a binary file, a block at a time as the trie is "
            "walked, without joining the whole listing; returns the number of paths written.")
        .def_static("unique_paths_of", &unique_paths_of, py::arg("chunks"), py::arg("file") = py::none(),
                    py::kw_only(), py::arg("jobs"), py::arg("separator") = py::bytes("\n"),
                    py::arg("end") = py::bytes("\n"), py::arg("sort") = false, py::arg("directories") = false,
                    "Inserts the records of every bytes-like chunk of an iterable, split at a one-byte "
                    "separator, into tries of their own on as many threads as jobs, and writes the unique "
                    "paths of them all to a binary file, each once and followed by end (bytewise sorted with "
                    "sort, only those with a path below them with directories), or with no file counts them. "
                    "A chunk ends with a whole record, and its bytes are read while the next chunk is asked "
                    "for, until the chunk after that is. Returns (records, unique paths, directories, paths "
                    "written).")
        .def_static(
            "count_merged_listings",
            [](const py::list& runs, const py::bytes& separator) {
                const char byte = separator_byte(separator);
                const HeldListings held(runs, "count_merged_listings");
                return without_gil(nullptr, [&] { return lumindar::count_merged_listings(held.listings, byte); });
            },
            py::arg("runs"), py::arg("separator") = py::bytes("\n"),
            "Returns the number of records that merge_sorted_listings() returns for the same runs, "
            "without making them.");
    call_insert_directly(trie_type);
}
