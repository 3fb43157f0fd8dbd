#ifndef OVU_UTIL_UNCOPYABLE_H
#define OVU_UTIL_UNCOPYABLE_H

// An empty base that makes its derived classes non-copyable and non-assignable.
class Uncopyable {
protected:
    Uncopyable() = default;
    ~Uncopyable() = default;

public:
    Uncopyable(const Uncopyable&) = delete;
    Uncopyable& operator=(const Uncopyable&) = delete;
};

#endif
