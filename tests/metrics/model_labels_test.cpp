// The bounded set of model labels: a name keeps its label, the first thousand names get one, the rest
// and names unfit for a label share "other", also when many threads see new names at once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "metrics/model_labels.hpp"

namespace vestibar::test {
namespace {

TEST(ModelLabels, FirstThousandNamesKeepTheirOwnLabelTheRestShareOther) {
    ModelLabels labels;
    EXPECT_EQ(labels.index_of("gpt-4o"), 0u);
    EXPECT_EQ(labels.index_of("GPT-4o"), 1u);  // case matters, as in /stats
    EXPECT_EQ(labels.index_of("gpt-4o"), 0u);
    for (std::size_t i = 2; i < ModelLabels::max_models; ++i)
        ASSERT_EQ(labels.index_of("model-" + std::to_string(i)), i);
    EXPECT_EQ(labels.index_of("one-too-many"), ModelLabels::other);
    EXPECT_EQ(labels.index_of("model-999"), 999u);
    EXPECT_EQ(labels.index_of("gpt-4o"), 0u);
    const auto names = labels.names();
    ASSERT_EQ(names.size(), ModelLabels::max_models);
    EXPECT_EQ(names[0], "gpt-4o");
    EXPECT_EQ(names[999], "model-999");
}

TEST(ModelLabels, NamesUnfitForALabelAreOtherAndTakeNoneOfTheThousand) {
    ModelLabels labels;
    const std::string unfit[] = {"", std::string(ModelLabels::max_name_bytes + 1, 'm'), "line\nbreak", "tab\there",
                                 std::string("nul\0byte", 8), "del\x7f"};
    for (const auto& name : unfit) EXPECT_EQ(labels.index_of(name), ModelLabels::other) << name;
    EXPECT_TRUE(labels.names().empty());
    EXPECT_EQ(labels.index_of(std::string(ModelLabels::max_name_bytes, 'm')), 0u);
    EXPECT_EQ(labels.index_of("modèle-ünïcode"), 1u);
}

TEST(ModelLabels, ThreadsSeeingNewNamesAtOnceGetOneLabelEachAndNoMore) {
    ModelLabels labels;
    constexpr int kThreads = 4, kNames = 600;  // 600 names each, overlapping: 1,500 distinct in all
    std::vector<std::vector<std::size_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; ++i) seen[t].push_back(labels.index_of("m" + std::to_string(t * 300 + i)));
        });
    for (auto& t : threads) t.join();

    // Every name that got a label got the same one in every thread, and the labels are 0..999.
    std::map<std::string, std::size_t> label_of;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kNames; ++i) {
            const auto name = "m" + std::to_string(t * 300 + i);
            const auto [it, fresh] = label_of.emplace(name, seen[t][i]);
            if (!fresh) EXPECT_EQ(it->second, seen[t][i]) << name;
        }
    std::set<std::size_t> own;
    for (const auto& [name, index] : label_of)
        if (index != ModelLabels::other) EXPECT_TRUE(own.insert(index).second) << "label " << index << " given twice";
    EXPECT_EQ(own.size(), ModelLabels::max_models);
    EXPECT_EQ(*own.rbegin(), ModelLabels::max_models - 1);
    EXPECT_EQ(labels.names().size(), ModelLabels::max_models);
    for (const auto& [name, index] : label_of) EXPECT_EQ(labels.index_of(name), index) << name;
}

}  // namespace
}  // namespace vestibar::test
