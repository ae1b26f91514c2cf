// Class objects, borrows and the class registry.
//
// An instance is the CPython header, the class's value inline, then its BorrowFlag. Methods take
// the receiver by `const T&` (shared borrow) or `T&` (exclusive borrow); the kernel derives the
// borrow from the C++ signature, so no method can forget it or leak it on an error path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "entry.hpp"

namespace vt {

constexpr std::uintptr_t kExclusive = ~std::uintptr_t{0};

template <class T>
struct Object {
    PyObject ob_base;
    alignas(T) unsigned char storage[sizeof(T)];
    std::atomic<std::uintptr_t> flag;

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

struct ClassDef;

// Once-per-process cells of each class: its description and its type once built.
template <class T>
struct TypeCell {
    static inline PyTypeObject* type = nullptr;
    static inline const ClassDef* def = nullptr;
};

PyTypeObject* get_class_type(const ClassDef& def);
// The type of a class once its description exists (static constructors, borrows of arguments).
PyTypeObject* class_type(const ClassDef* def);

template <class T>
PyTypeObject* type_of() {
    PyTypeObject* type = TypeCell<T>::type;
    return type != nullptr ? type : class_type(TypeCell<T>::def);
}

std::string class_name(const ClassDef* def);
[[noreturn]] void raise_cannot_convert(PyObject* o, const ClassDef* def);
[[noreturn]] void raise_borrow_error(bool exclusive);

template <class T>
VANTELIS_HOT_PATH Object<T>* checked_object(PyObject* o) {
    if (Py_TYPE(o) != type_of<T>() && !PyType_IsSubtype(Py_TYPE(o), type_of<T>()))
        raise_cannot_convert(o, TypeCell<T>::def);
    return reinterpret_cast<Object<T>*>(o);
}

// Shared borrow: read-only access; any number at once, none while an exclusive borrow is active.
template <class T>
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* o) : obj_(checked_object<T>(o)) {
        std::uintptr_t v = obj_->flag.load(std::memory_order_relaxed);
        do {
            if (v >= kExclusive - 1) raise_borrow_error(false);
        } while (!obj_->flag.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
        Py_INCREF(o);
    }
    SharedBorrow(SharedBorrow&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() {
        if (obj_) {
            obj_->flag.fetch_sub(1, std::memory_order_release);
            Py_DECREF(reinterpret_cast<PyObject*>(obj_));
        }
    }
    const T& get() const { return obj_->value(); }

private:
    Object<T>* obj_;
};

// Exclusive borrow: the only access while it lasts.
template <class T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* o) : obj_(checked_object<T>(o)) {
        std::uintptr_t expected = 0;
        if (!obj_->flag.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel))
            raise_borrow_error(true);
        Py_INCREF(o);
    }
    ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() {
        if (obj_) {
            obj_->flag.store(0, std::memory_order_release);
            Py_DECREF(reinterpret_cast<PyObject*>(obj_));
        }
    }
    T& get() const { return obj_->value(); }

private:
    Object<T>* obj_;
};

// An argument whose parameter type is `const Other&`: taken with a shared borrow of that class.
template <class T>
struct From<const T&> {
    using Holder = SharedBorrow<T>;
    static Holder convert(PyObject* o) { return SharedBorrow<T>(o); }
    static const T& get(Holder& h) { return h.get(); }
};

// A new object of the value's class holding the value (moved in); MemoryError if allocation fails.
template <class T>
PyObject* create_instance(PyTypeObject* type, T&& value) {
    static_assert(std::is_nothrow_move_constructible_v<T>, "class values must be nothrow-movable");
    static_assert(alignof(T) <= 16, "class values must not need more than 16-byte alignment");
    PyObject* o = PyType_GenericAlloc(type, 0);
    if (o == nullptr) throw PythonError{};  // `value` is destroyed by its owner
    auto* obj = reinterpret_cast<Object<T>*>(o);
    new (obj->storage) T(std::move(value));
    new (&obj->flag) std::atomic<std::uintptr_t>(0);
    return o;
}

// Class values returned from static constructors and functions become objects of their class.
template <class T, class>
struct ToPython {
    static PyObject* convert(T value) { return create_instance<T>(type_of<T>(), std::move(value)); }
};

template <class T>
void destroy_instance(PyObject* o) noexcept {
    auto* obj = reinterpret_cast<Object<T>*>(o);
    obj->value().~T();
    PyTypeObject* type = Py_TYPE(o);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(o);
    Py_DECREF(reinterpret_cast<PyObject*>(type));  // instances of heap types hold their type
}

// Classes whose value holds Python objects take part in cyclic garbage collection (ClassBuilder::gc).
template <class T>
void destroy_tracked_instance(PyObject* o) noexcept {
    PyObject_GC_UnTrack(o);
    destroy_instance<T>(o);
}

template <class T, int (*Traverse)(const T&, visitproc, void*)>
int traverse_instance(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(o)));  // instances of heap types hold their type
    return Traverse(reinterpret_cast<Object<T>*>(o)->value(), visit, arg);
}

template <class T, void (*Clear)(T&)>
int clear_instance(PyObject* o) {
    Clear(reinterpret_cast<Object<T>*>(o)->value());
    return 0;
}

// The call and its result as a new reference, for the per-call entries: on the hot path where the
// compiler leaves it out of line (static constructors convert their objects themselves).
template <class R, class Call>
VANTELIS_HOT_PATH PyObject* finish(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return Ref::borrowed(Py_None).release();
    } else {
        return to_python(call());
    }
}

template <auto F>
struct MethodEntry;

// Receiver borrow, then arguments in parameter order, then the call and its result.
template <class R, class S, class... A, R (*F)(S&, A...)>
struct MethodEntry<F> {
    using Self = std::remove_const_t<S>;
    static constexpr bool exclusive = !std::is_const_v<S>;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr std::size_t optional_tail = vt::optional_tail<A...>();

    VANTELIS_HOT_PATH static PyObject* with_args(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guard<true>([&]() -> PyObject* {
            const Signature& sig = EntryInfo<F>::sig;
            PyObject* slots[arity > 0 ? arity : 1] = {};
            bind_arguments(sig, args, kwargs, slots);
            return run(self, sig, slots);
        });
    }
    VANTELIS_HOT_PATH static PyObject* no_args(PyObject* self, PyObject*) {
        return guard<true>([&]() -> PyObject* { return run(self, EntryInfo<F>::sig, nullptr); });
    }
    VANTELIS_HOT_PATH static PyObject* run(PyObject* self, const Signature& sig, PyObject** slots) {
        std::conditional_t<exclusive, ExclusiveBorrow<Self>, SharedBorrow<Self>> borrow(self);
        return finish<R>([&]() -> decltype(auto) {
            return with_converted<A...>(sig, slots, std::index_sequence_for<A...>{},
                                        [&](auto&&... a) -> R { return F(borrow.get(), std::forward<decltype(a)>(a)...); });
        });
    }
    VANTELIS_HOT_PATH static PyObject* getter(PyObject* self, void*) {
        return guard<true>([&]() -> PyObject* {
            static_assert(arity == 0 && !exclusive, "getters take `const T&` only");
            SharedBorrow<Self> borrow(self);
            return to_python(F(borrow.get()));
        });
    }
    VANTELIS_HOT_PATH static PyObject* repr(PyObject* self) { return getter(self, nullptr); }
    VANTELIS_HOT_PATH static Py_ssize_t length(PyObject* self) {
        return guard_with<true, Py_ssize_t>(-1, [&]() -> Py_ssize_t {
            SharedBorrow<Self> borrow(self);
            return static_cast<Py_ssize_t>(F(borrow.get()));
        });
    }
};

template <auto F>
struct FunctionEntry;

// Module functions, static constructors and __new__: no receiver borrow.
template <class R, class... A, R (*F)(A...)>
struct FunctionEntry<F> {
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr std::size_t optional_tail = vt::optional_tail<A...>();
    using Result = R;

    // A module function, called per block.
    VANTELIS_HOT_PATH static PyObject* call(PyObject* module, PyObject* args, PyObject* kwargs) {
        return enter<true>(module, args, kwargs);
    }
    // A static constructor.
    static PyObject* make(PyObject* type, PyObject* args, PyObject* kwargs) { return enter<false>(type, args, kwargs); }
    template <bool PerCall>
    static PyObject* enter(PyObject*, PyObject* args, PyObject* kwargs) {
        return guard<PerCall>([&]() -> PyObject* {
            const Signature& sig = EntryInfo<F>::sig;
            PyObject* slots[arity > 0 ? arity : 1] = {};
            bind_arguments(sig, args, kwargs, slots);
            const auto call = [&]() -> decltype(auto) {
                return with_converted<A...>(sig, slots, std::index_sequence_for<A...>{},
                                            [&](auto&&... a) -> R { return F(std::forward<decltype(a)>(a)...); });
            };
            if constexpr (PerCall) return finish<R>(call);
            else return ToPython<R>::convert(call());
        });
    }
    // __new__: the value is built (and every argument checked) before the object is allocated.
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guard([&]() -> PyObject* {
            const Signature& sig = EntryInfo<F>::sig;
            PyObject* slots[arity > 0 ? arity : 1] = {};
            bind_arguments(sig, args, kwargs, slots);
            R value = with_converted<A...>(sig, slots, std::index_sequence_for<A...>{},
                                           [&](auto&&... a) -> R { return F(std::forward<decltype(a)>(a)...); });
            return create_instance<R>(type, std::move(value));
        });
    }
};

// ---- class descriptions ----------------------------------------------------------------------
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*);

struct ClassDef {
    std::string name;
    std::string spec_name;  // "builtins.<Name>"
    std::string doc;        // formatted: "Name(sig)\n--\n\n<doc>" or the doc unchanged
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
    std::vector<PyType_Slot> slots;
    int basicsize = 0;
    unsigned int flags = 0;  // added to Py_TPFLAGS_DEFAULT
    PyTypeObject** cell = nullptr;
};

// The description work every entry shares (names, text signatures, table rows) is done once, out
// of line; the builder below only adds each entry's typed thunk.
void begin_class(ClassDef& def, const char* name, const char* doc, const char* signature, int basicsize,
                 PyTypeObject** cell, destructor dealloc);
void add_constructor(ClassDef& def, const char* signature, Signature& sig, std::size_t arity,
                     std::size_t optional_tail, void* construct);
void add_method(ClassDef& def, const char* name, const char* doc, Signature& sig, std::size_t arity,
                std::size_t optional_tail, PyCFunction with_args, PyCFunction no_args, bool is_static);
void add_getter(ClassDef& def, const char* name, const char* doc, getter get);
void add_slot(ClassDef& def, int slot, void* function);
ClassDef finish_class(ClassDef& def, bool constructed);

// Builds a ClassDef: ClassBuilder<Value>("Fft", doc, "(size)").constructor<&make>().method<&forward>(...)
template <class T>
class ClassBuilder {
public:
    ClassBuilder(const char* name, const char* doc, const char* signature) : signature_(signature) {
        begin_class(def_, name, doc, signature, static_cast<int>(sizeof(Object<T>)), &TypeCell<T>::type,
                    &destroy_instance<T>);
    }

    template <auto F>
    ClassBuilder& constructor() {
        using E = FunctionEntry<F>;
        static_assert(std::is_same_v<typename E::Result, T>, "a constructor returns the class value");
        add_constructor(def_, signature_, EntryInfo<F>::sig, E::arity, E::optional_tail,
                        reinterpret_cast<void*>(&E::construct));
        constructed_ = true;
        return *this;
    }

    template <auto F>
    ClassBuilder& method(const char* name, const char* doc) {
        using E = MethodEntry<F>;
        static_assert(std::is_same_v<typename E::Self, T>, "a method's receiver is the class value");
        PyCFunction no_args = nullptr;
        if constexpr (E::arity == 0) no_args = reinterpret_cast<PyCFunction>(&E::no_args);
        add_method(def_, name, doc, EntryInfo<F>::sig, E::arity, E::optional_tail,
                   reinterpret_cast<PyCFunction>(&E::with_args), no_args, false);
        return *this;
    }

    template <auto F>
    ClassBuilder& static_method(const char* name, const char* doc) {
        using E = FunctionEntry<F>;
        add_method(def_, name, doc, EntryInfo<F>::sig, E::arity, E::optional_tail,
                   reinterpret_cast<PyCFunction>(&E::make), nullptr, true);
        return *this;
    }

    template <auto F>
    ClassBuilder& getter(const char* name, const char* doc) {
        add_getter(def_, name, doc, &MethodEntry<F>::getter);
        return *this;
    }

    template <auto F>
    ClassBuilder& repr() {
        add_slot(def_, Py_tp_repr, reinterpret_cast<void*>(&MethodEntry<F>::repr));
        return *this;
    }

    // For a value that holds Python objects: the objects take part in cyclic garbage collection.
    // `traverse(value, visit, arg)` reports each held object with Py_VISIT; `clear(value)` drops
    // them (move them out first: dropping one can run Python code that reaches this object).
    template <int (*Traverse)(const T&, visitproc, void*), void (*Clear)(T&)>
    ClassBuilder& gc() {
        def_.flags |= Py_TPFLAGS_HAVE_GC;
        for (PyType_Slot& slot : def_.slots)
            if (slot.slot == Py_tp_dealloc) slot.pfunc = reinterpret_cast<void*>(&destroy_tracked_instance<T>);
        def_.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<T, Traverse>)});
        def_.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear_instance<T, Clear>)});
        return *this;
    }

    template <auto F>
    ClassBuilder& len() {
        add_slot(def_, Py_mp_length, reinterpret_cast<void*>(&MethodEntry<F>::length));
        return *this;
    }

    // The finished description; the class's type is built from it when the module body adds it.
    operator ClassDef() { return finish_class(def_, constructed_); }

private:
    ClassDef def_;
    const char* signature_;
    bool constructed_ = false;
};

// Keeps the description of value type T for the rest of the process and links it to T's type
// cell. A class source declares `const vt::ClassDef& fft_class()` as
//     static const vt::ClassDef& def = vt::keep_class<Fft>(vt::ClassBuilder<Fft>(...)...);
//     return def;
template <class T>
const ClassDef& keep_class(ClassDef def) {
    static const ClassDef kept = std::move(def);
    TypeCell<T>::def = &kept;
    return kept;
}

}  // namespace vt
