#include <sim/Machine.h>
#include <sim/Pool.h>
#include <wdm.h>
#include <gtest/gtest.h>
TEST(Pool, Smoke) {
    sim::Machine m;
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 10, 'Tst1');
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, 'Tst1');
}
