// SPDX-License-Identifier: MIT
// The server's operator new and delete, linked into this program in place
// of the standard ones: every block must be aligned, at least as large as
// asked and never handed out twice, also when it comes from a free list.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr std::size_t granule = alignof(std::max_align_t);

std::uintptr_t address_of(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

struct block {
    void* address;
    std::size_t size;
};

std::vector<block> allocate_sizes(std::size_t largest)
{
    std::vector<block> blocks;
    for (std::size_t n = 0; n <= largest; ++n)
        blocks.push_back({::operator new(n), n});
    return blocks;
}

void free_sized(const std::vector<block>& blocks)
{
    for (const auto& b : blocks)
        ::operator delete(b.address, b.size);
}

// Fills every block with a byte of its own, then checks that no block wrote
// over another.
void expect_disjoint(const std::vector<block>& blocks)
{
    for (std::size_t i = 0; i < blocks.size(); ++i)
        std::memset(blocks[i].address, static_cast<int>(i & 0xff), blocks[i].size);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const unsigned char* bytes = static_cast<const unsigned char*>(blocks[i].address);
        for (std::size_t k = 0; k < blocks[i].size; ++k)
            ASSERT_EQ(bytes[k], i & 0xff) << "block of " << blocks[i].size << " bytes, byte " << k;
    }
}

void expect_usable(const std::vector<block>& blocks)
{
    for (const auto& b : blocks) {
        ASSERT_NE(b.address, nullptr) << b.size;
        EXPECT_EQ(address_of(b.address) % granule, 0u) << b.size;
        EXPECT_GE(malloc_usable_size(b.address), b.size) << b.size;
    }
}

} // namespace

TEST(small_blocks, every_size_gets_an_aligned_block_of_its_own_fresh_and_again_from_the_lists)
{
    // Sizes above the largest kept block too, and a second round that the
    // lists serve.
    std::vector<block> fresh = allocate_sizes(300);
    expect_usable(fresh);
    expect_disjoint(fresh);
    free_sized(fresh);

    std::vector<block> again = allocate_sizes(300);
    expect_usable(again);
    expect_disjoint(again);
    free_sized(again);
}

TEST(small_blocks, a_freed_small_block_is_kept_for_the_next_request_of_its_size_class)
{
    for (std::size_t n = 1; n <= 128; ++n) {
        void* first = ::operator new(n);
        std::uintptr_t first_address = address_of(first);
        ::operator delete(first, n);
        // Given back to malloc, the block would be malloc's next one.
        void* from_malloc = std::malloc(n);
        EXPECT_NE(address_of(from_malloc), first_address) << n;
        std::size_t largest_of_class = (n + granule - 1) / granule * granule;
        void* second = ::operator new(largest_of_class);
        EXPECT_EQ(address_of(second), first_address) << n << " then " << largest_of_class << " bytes";
        EXPECT_GE(malloc_usable_size(second), largest_of_class);
        ::operator delete(second, largest_of_class);
        std::free(from_malloc);
    }
}

TEST(small_blocks, blocks_freed_without_their_size_and_new_of_zero_or_huge_sizes_stay_sound)
{
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    EXPECT_NE(address_of(a), address_of(b));
    ::operator delete(a);
    ::operator delete(b, std::size_t{0});

    // Requests no memory can hold fail instead of wrapping round to a
    // small block.
    for (std::size_t n : {SIZE_MAX, SIZE_MAX - granule + 2}) {
        void* huge = nullptr;
        EXPECT_THROW(huge = ::operator new(n), std::bad_alloc) << n;
        ::operator delete(huge);
    }

    // Freed without its size: back to malloc, never onto a list twice.
    std::vector<block> blocks = allocate_sizes(200);
    for (const auto& x : blocks)
        ::operator delete(x.address);
    std::vector<block> again = allocate_sizes(200);
    expect_usable(again);
    expect_disjoint(again);
    free_sized(again);
}

TEST(small_blocks, at_most_256_kib_of_freed_blocks_are_kept_from_malloc)
{
    // Far more than the lists keep, freed at once as a large tree would be.
    constexpr std::size_t count = 40000;
    constexpr std::size_t size = 64;
    std::size_t before = mallinfo2().uordblks;
    std::vector<void*> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        blocks.push_back(::operator new(size));
    for (void* b : blocks)
        ::operator delete(b, size);
    std::size_t after = mallinfo2().uordblks;

    // What malloc still counts as in use is what the lists kept, plus
    // malloc's own header of up to 16 bytes per block.
    std::size_t kept = after > before ? after - before : 0;
    EXPECT_LE(kept, 256 * 1024 / size * (size + 16)) << kept << " bytes still held";

    // Taking the kept blocks out again makes room on the lists.
    for (auto& b : blocks)
        b = ::operator new(size);
    std::uintptr_t last = address_of(blocks.back());
    ::operator delete(blocks.back(), size);
    blocks.pop_back();
    void* from_malloc = std::malloc(size);
    EXPECT_NE(address_of(from_malloc), last);
    void* again = ::operator new(size);
    EXPECT_EQ(address_of(again), last);
    ::operator delete(again, size);
    std::free(from_malloc);
    for (void* b : blocks)
        ::operator delete(b, size);
}
