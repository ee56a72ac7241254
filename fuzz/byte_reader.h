// Values drawn from a fuzz input in order, zeros once it runs out: the targets turn
// their bytes into records and arguments with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzzing {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // The next sizeof(T) bytes as a T (a number or a plain record).
    template <class T>
    T take()
    {
        T value{};
        const size_t n = pos_ + sizeof(T) <= size_ ? sizeof(T) : size_ - pos_;
        std::memcpy(static_cast<void*>(&value), data_ + pos_, n);
        pos_ += n;
        return value;
    }

    // A text of up to `most` nonzero bytes, its length from the next byte.
    std::string text(size_t most)
    {
        std::string out(byte() % (most + 1), ' ');
        for (char& c : out) c = static_cast<char>(byte() | 1);
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzzing
