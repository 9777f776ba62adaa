#include "tests/support/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that the server's own threads allocate undisturbed meanwhile. Constant
// initialisation only: operator new runs before and after any dynamic initialiser.
thread_local std::size_t armedBytes = 0;
thread_local bool happened = false;

void* Allocate(std::size_t bytes) {
    if (armedBytes != 0 && bytes == armedBytes) {
        armedBytes = 0;
        happened = true;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t bytes) noexcept {
    try {
        return Allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace test_support {

FailingAllocation::FailingAllocation(std::size_t bytes) noexcept {
    armedBytes = bytes;
    happened = false;
}

FailingAllocation::~FailingAllocation() { armedBytes = 0; }

bool FailingAllocation::Happened() const noexcept { return happened; }

}  // namespace test_support

// Every form that the sanitizers' runtimes would otherwise provide, so that no block crosses
// from one allocator to the other. The aligned forms are left alone: they come and go in pairs.
void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
