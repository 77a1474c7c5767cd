// The image variant and subtype caches: set by the first successful read,
// tried again after a failure, safe for concurrent first use.
#include <gtest/gtest.h>

#include <zorvo/hwprop.h>
#include <zorvo/platform.h>

#include "chassis_dir.h"
#include "trace_capture.h"

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ImageCache, FailedReadIsTriedAgainThenKept)
{
    ztest::ChassisDir chassis;
    ztest::TraceMark mark;
    EXPECT_EQ(get_image_variant(), nullptr);
    EXPECT_EQ(get_image_subtype(), nullptr);
    EXPECT_EQ(is_platform_orrin(), 0);

    chassis.set("hwprop/etc/image/variant", "orrin");
    chassis.set("hwprop/etc/image/subtype", "full");
    const char *variant = get_image_variant();
    ASSERT_NE(variant, nullptr);
    EXPECT_STREQ(variant, "orrin");
    EXPECT_STREQ(get_image_subtype(), "full");
    EXPECT_EQ(is_platform_orrin(), 1);

    // Kept for the life of the process, whatever the store says later.
    chassis.set("hwprop/etc/image/variant", "other");
    chassis.fault("hwprop", EIO);
    EXPECT_EQ(get_image_variant(), variant);
    EXPECT_STREQ(get_image_variant(), "orrin");
    EXPECT_STREQ(get_image_subtype(), "full");
    EXPECT_EQ(is_platform_orrin(), 1);

    EXPECT_EQ(mark.since(), std::vector<ztest::TracedMessage>{}) << "the caches report nothing";
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

TEST(ImageCache, OrrinIsTheWholeVariant)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "orrin2");
    EXPECT_EQ(is_platform_orrin(), 0);
    EXPECT_STREQ(get_image_variant(), "orrin2");
}

TEST(ImageCache, OrrinFillsTheVariantCache)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "std");
    EXPECT_EQ(is_platform_orrin(), 0);
    chassis.set("hwprop/etc/image/variant", "orrin");
    EXPECT_STREQ(get_image_variant(), "std");
}

TEST(ImageCache, LongVariantIsCutTo63Characters)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", std::string(100, 'v'));
    EXPECT_EQ(std::string(get_image_variant()), std::string(63, 'v'));
}

TEST(ImageCache, DefaultBoardHasBoth)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    EXPECT_NE(get_image_variant(), nullptr);
    EXPECT_NE(get_image_subtype(), nullptr);
    EXPECT_EQ(get_platform_family(), ZORVO_FAMILY_TAVEL);
}

// Threads that ask at once all get the one text that was published.
TEST(ImageCache, ConcurrentFirstUseSeesOneCompleteText)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "variant-of-many-threads");
    chassis.set("hwprop/etc/image/subtype", "subtype-of-many-threads");
    constexpr int kThreads = 8;
    std::vector<const char *> variants(kThreads), subtypes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            variants[i] = get_image_variant();
            subtypes[i] = get_image_subtype();
            EXPECT_STREQ(variants[i], "variant-of-many-threads");
            EXPECT_STREQ(subtypes[i], "subtype-of-many-threads");
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(variants[i], variants[0]);
        EXPECT_EQ(subtypes[i], subtypes[0]);
    }
}

} // namespace
