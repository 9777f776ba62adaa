// Out of memory on demand, for the tests of what the server does when an allocation fails.
//
// A program that links the object library `test_failing_allocation` gets its own global
// operator new and delete (plain malloc and free, so the sanitizers still see every block).
// While a FailingAllocation is alive, the first allocation of exactly `bytes` bytes made on the
// thread that created it throws std::bad_alloc, as operator new does when memory runs out; all
// other allocations go through. Choosing sizeof(SomeClass) makes the creation of that object
// fail and leaves the allocations around it alone.
#pragma once

#include <cstddef>

namespace test_support {

class FailingAllocation {
public:
    explicit FailingAllocation(std::size_t bytes) noexcept;
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // Whether the allocation has failed yet.
    bool Happened() const noexcept;
};

}  // namespace test_support
