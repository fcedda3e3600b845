#pragma once
// A reference of one's own to a GObject, dropped when the holder goes. Declared before the
// members that use the object, it outlives them: a class's members go in the reverse order of
// their declaration, after its destructor's body.
#include <glib-object.h>

namespace installer_ui::shell {

template <typename T>
class ObjectRef {
public:
    // A reference of its own taken on `object`.
    static ObjectRef take(T* object) { return ObjectRef(static_cast<T*>(g_object_ref(object))); }
    // The caller's reference to `object` (a new object's, say), now the holder's.
    static ObjectRef adopt(T* object) { return ObjectRef(object); }
    ~ObjectRef() {
        if (object_ != nullptr) g_object_unref(object_);
    }
    ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ObjectRef& operator=(ObjectRef&&) = delete;

    T* get() const { return object_; }

private:
    explicit ObjectRef(T* object) : object_(object) {}
    T* object_;
};

}  // namespace installer_ui::shell
