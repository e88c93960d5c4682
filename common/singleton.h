#pragma once

#include <memory>

namespace Common {

// Process-wide instance created on first use. Unlocked: the first call must not race another.
template <typename T>
class Singleton {
public:
    static T* Instance() {
        if (!m_instance) {
            m_instance = std::make_unique<T>();
        }
        return m_instance.get();
    }

private:
    static inline std::unique_ptr<T> m_instance;
};

} // namespace Common
