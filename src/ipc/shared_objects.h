#pragma once
// The objects commands borrow from the shell (AppState, the SSH pool, the PTY back end, ...),
// registered once at set-up by type and never replaced; commands declare them by key.
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarnlex::ipc {

namespace detail {
// One address per type; unlike typeid it also works for types that are only declared.
template <class T>
inline constexpr char type_tag = 0;
}  // namespace detail

class SharedObjects {
public:
    // Registers the object for type T. The first registration wins: a second one is ignored and
    // gives false, so a borrowed reference never dangles.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        return put(&detail::type_tag<T>, std::shared_ptr<void>(std::move(object)));
    }
    // The object registered for T, or null.
    template <class T>
    T* find() const {
        return static_cast<T*>(get(&detail::type_tag<T>));
    }

private:
    bool put(const void* type, std::shared_ptr<void> object);
    void* get(const void* type) const;

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<void>> objects_;
};

}  // namespace tarnlex::ipc
