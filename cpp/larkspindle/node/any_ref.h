#pragma once

// Type-erased handles through which a node reaches the concrete objects its host lends it
// (the router's context and sink records) or values other nodes publish (snapshot records).
// A downcast succeeds only for the exact dynamic type that was erased, never for a base or a
// look-alike, so a node cannot misread a value of another type.

#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace larkspindle::node {

// A borrowed, type-erased reference. It does not keep the object alive.
class AnyRef {
 public:
  AnyRef() = default;

  // Erases `object` under its dynamic type (for polymorphic types) so that a caller holding a
  // base reference can still downcast to the concrete record.
  template <class T>
  static AnyRef of(const T& object) {
    return AnyRef(dynamic_address(object), typeid(object));
  }

  // The object if its type is exactly T, else nullptr.
  template <class T>
  const T* downcast() const {
    if (object_ == nullptr || type_ != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(object_);
  }

  std::type_index type() const { return type_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  AnyRef(const void* object, const std::type_info& type) : object_(object), type_(type) {}

  template <class T>
  static const void* dynamic_address(const T& object) {
    if constexpr (std::is_polymorphic_v<T>) {
      return dynamic_cast<const void*>(&object);
    } else {
      return &object;
    }
  }

  const void* object_ = nullptr;
  std::type_index type_ = typeid(void);
};

// A shared, type-erased, immutable value. Empty means "no value".
// Thread safety: copies may be used from any thread; the value itself is never changed through it.
class SharedAny {
 public:
  SharedAny() = default;

  template <class T>
  static SharedAny of(std::shared_ptr<const T> value) {
    if (!value) return {};
    const std::type_info& type = typeid(*value);
    return SharedAny(std::shared_ptr<const void>(value, dynamic_address(value.get())), type);
  }
  template <class T>
  static SharedAny of(std::shared_ptr<T> value) {
    return of(std::shared_ptr<const T>(std::move(value)));
  }

  // The value if its type is exactly T, else nullptr (a value of another type counts as none).
  template <class T>
  std::shared_ptr<const T> downcast() const {
    if (!value_ || type_ != std::type_index(typeid(T))) return nullptr;
    return std::shared_ptr<const T>(value_, static_cast<const T*>(value_.get()));
  }

  std::type_index type() const { return type_; }
  const void* get() const { return value_.get(); }
  explicit operator bool() const { return static_cast<bool>(value_); }

 private:
  SharedAny(std::shared_ptr<const void> value, const std::type_info& type)
      : value_(std::move(value)), type_(type) {}

  template <class T>
  static const void* dynamic_address(const T* object) {
    if constexpr (std::is_polymorphic_v<T>) {
      return dynamic_cast<const void*>(object);
    } else {
      return object;
    }
  }

  std::shared_ptr<const void> value_;
  std::type_index type_ = typeid(void);
};

}  // namespace larkspindle::node
