// SPDX-License-Identifier: MIT
// The server process's operator new and delete, part of the process entry.
//
// Every key message is read into a Property Tree: some eight blocks of under
// 128 bytes per code, built and freed again within the message, and malloc
// and free cost more than the reading itself. So freed small blocks are
// kept on a list per size, up to 256 KiB in all, and handed out again
// first; beyond that they go back to malloc.
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <new>

namespace {

// malloc's own alignment, which every block keeps.
constexpr std::size_t granule = alignof(std::max_align_t);
constexpr std::size_t largest_kept_block = 128;
// Enough for the tree of a message of several hundred codes.
constexpr std::size_t most_kept_bytes = 256 * 1024;

struct free_block {
    free_block* next;
};

// One thread does everything; per thread all the same, so that a stray
// library thread cannot race on the lists.
thread_local free_block* free_blocks[largest_kept_block / granule + 1];
thread_local std::size_t kept_bytes = 0;

// The list for blocks of n bytes, or past the end for blocks not kept.
// Rounded up without overflow, so that a request near SIZE_MAX stays huge.
std::size_t size_class(std::size_t n)
{
    return n == 0 ? 1 : (n - 1) / granule + 1;
}

} // namespace

void* operator new(std::size_t n)
{
    std::size_t c = size_class(n);
    if (c < std::size(free_blocks)) {
        // The whole class's size, so that any later request of the class fits.
        n = c * granule;
        if (free_block* block = free_blocks[c]) {
            free_blocks[c] = block->next;
            kept_bytes -= n;
            return block;
        }
    }
    if (void* block = std::malloc(n))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block, std::size_t n) noexcept
{
    std::size_t c = size_class(n);
    n = c * granule;
    if (block && c < std::size(free_blocks) && kept_bytes + n <= most_kept_bytes) {
        free_blocks[c] = new (block) free_block{free_blocks[c]};
        kept_bytes += n;
    } else {
        std::free(block);
    }
}

// Without its size a block cannot be listed; it goes back to malloc, which
// every block came from.
void operator delete(void* block) noexcept
{
    std::free(block);
}
