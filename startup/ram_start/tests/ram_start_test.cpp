// The RAM-start check over device trees compiled by dtc, one row per case.
#include "startup/ram_start/ram_start.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Compiles device-tree source to a blob with dtc.
std::vector<uint8_t> compile_dts(const std::string &dts)
{
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/ram_start_test.XXXXXX";
  // Without a directory the result is an empty blob, the same as after a failed dtc run.
  if (!mkdtemp(dir))
    return {};
  std::string src = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
  FILE *f = fopen(src.c_str(), "w");
  fputs(dts.c_str(), f);
  // Closing flushes stdio's buffer; dtc runs as a separate process and could otherwise read an
  // empty or cut-off source.
  fclose(f);
  // -q silences dtc's warnings, which do not change its exit status; several trees draw them, for
  // example with a memory node that has reg but no unit address.
  std::string cmd = std::string(KESTU_DTC) + " -q -I dts -O dtb -o " + out + " " + src;
  std::vector<uint8_t> blob;
  if (system(cmd.c_str()) == 0) {
    f = fopen(out.c_str(), "rb");
    // An int keeps EOF apart from the byte 0xff, which may occur in a blob.
    int c;
    while ((c = fgetc(f)) != EOF)
      blob.push_back((uint8_t)c);
    fclose(f);
  }
  // rmdir removes only an empty directory, so both files go first. After a failed dtc run the
  // output may not exist; that unlink then fails and its result is ignored.
  unlink(src.c_str());
  unlink(out.c_str());
  rmdir(dir);
  return blob;
}

// A tree whose root declares the given cell properties and holds `body`.
std::string tree(const char *cells, const char *body)
{
  // The cell properties come before the body because dtc wants a node's properties ahead of its
  // child nodes. An empty `cells` leaves a root that declares neither count.
  return std::string("/dts-v1/;\n/ {\n") + cells + "\n" + body + "\n};\n";
}

constexpr const char *CELLS_1_1 = "#address-cells = <1>; #size-cells = <1>;";
// An entry of reg is then four cells: <0 0x60100000 0 0x1000000> is 16 MiB at 0x60100000, and an
// address of <1 0> is 4 GiB.
constexpr const char *CELLS_2_2 = "#address-cells = <2>; #size-cells = <2>;";
// Three cells make an entry, so the five cells in partial_entry_ignored are one whole entry and
// two left over.
constexpr const char *CELLS_2_1 = "#address-cells = <2>; #size-cells = <1>;";

// One row: the tree's two parts, the guess handed in and the address that must come back. `name`
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct tree_case {
  const char *name;
  const char *cells;
  const char *body;
  uint32_t provisional;
  uint32_t expected;
};

// A guess inside a bank is returned as it is, even if another bank lies lower: 0x88000000 wins
// over the bank at 0x40100000. A usable range clips the banks first. In usable_range_inside_bank
// the guess 0x40000000 is in the bank but below the range, so the start is the higher of
// 0x40000000 and 0x48300000, rounded up to 0x48400000. Near the top, 0xffe00010 would round to
// 0x100000000, which does not fit 32 bits, so the guess stays; 0xffe00000 is already a boundary.
const tree_case CASES[] = {
    // The plain bank, and where the guess already lies in it.
    {"bank_from_zero_guess", CELLS_1_1,
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x40000000>; };", 0,
     0x80000000},
    {"guess_inside_bank_kept", CELLS_1_1,
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x40000000>; };", 0x88000000,
     0x88000000},
    {"guess_at_bank_end_not_inside", CELLS_1_1,
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x40000000>; };", 0xc0000000,
     0x80000000},
    {"guess_inside_later_bank_ends_walk", CELLS_1_1,
     "memory@40000000 { device_type = \"memory\"; reg = <0x40100000 0x1000000>; };"
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x40000000>; };",
     0x88000000, 0x88000000},
    // Root without cell counts: one address and one size cell.
    {"default_cell_counts", "",
     "memory { device_type = \"memory\"; reg = <0x60000000 0x10000000>; };", 0, 0x60000000},
    // The lowest of two banks, rounded up to 2 MiB.
    {"lowest_of_two_rounded_up", CELLS_2_2,
     "memory@60100000 { device_type = \"memory\"; reg = <0 0x60100000 0 0x1000000>; };"
     "memory@40100000 { device_type = \"memory\"; reg = <0 0x40100000 0 0x1000000>; };",
     0, 0x40200000},
    {"aligned_start_unchanged", CELLS_2_2,
     "memory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0 0x20000000>; };", 0x8000000,
     0x40000000},
    {"bank_at_zero", CELLS_1_1, "memory@0 { device_type = \"memory\"; reg = <0 0x8000000>; };",
     0x10000000, 0},
    // Entries skipped: size 0, above 4 GiB, a trailing partial entry.
    {"size_zero_and_high_banks_skipped", CELLS_2_2,
     "memory@0 { device_type = \"memory\"; reg = <0 0x10000000 0 0  1 0 0 0x10000000"
     "  0 0x50100000 0 0x100000>; };",
     0, 0x50200000},
    {"partial_entry_ignored", CELLS_2_1,
     "memory { device_type = \"memory\"; reg = <0 0x48000000 0x1000000 0 0x10000000>; };", 0,
     0x48000000},
    {"only_high_banks_keep_guess", CELLS_2_2,
     "memory@100000000 { device_type = \"memory\"; reg = <1 0 0 0x10000000>; };", 0x8000000,
     0x8000000},
    {"no_memory_node_keeps_guess", CELLS_1_1, "chosen { };", 0x48000000, 0x48000000},
    // "kestu,usable-memory" wins over "reg", even when too short.
    {"usable_memory_replaces_reg", CELLS_1_1,
     "memory { device_type = \"memory\"; reg = <0x40000000 0x20000000>;"
     " kestu,usable-memory = <0x50000000 0x1000000>; };",
     0, 0x50000000},
    {"short_usable_memory_skips_node", CELLS_1_1,
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x20000000>;"
     " kestu,usable-memory = <0x50000000>; };"
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x20000000>; };",
     0, 0x80000000},
    // A usable range under /chosen.
    {"usable_range_inside_bank", CELLS_2_2,
     "chosen { kestu,usable-memory-range = <0 0x48300000 0 0x4000000>; };"
     "memory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0 0x20000000>; };",
     0x40000000, 0x48400000},
    {"usable_range_skips_other_banks", CELLS_1_1,
     "chosen { kestu,usable-memory-range = <0x90000000 0x1000000>; };"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x10000000>; };"
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x40000000>; };",
     0x40000000, 0x90000000},
    {"usable_range_start_below_bank", CELLS_1_1,
     "chosen { kestu,usable-memory-range = <0x10000000 0x80000000>; };"
     "memory@60000000 { device_type = \"memory\"; reg = <0x60100000 0x10000000>; };",
     0, 0x60200000},
    {"usable_range_no_overlap_keeps_guess", CELLS_1_1,
     "chosen { kestu,usable-memory-range = <0x20000000 0x1000000>; };"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x10000000>; };",
     0x40000000, 0x40000000},
    {"usable_range_size_zero_keeps_guess", CELLS_1_1,
     "chosen { kestu,usable-memory-range = <0x48000000 0>; };"
     "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 0x10000000>; };",
     0x8000000, 0x8000000},
    {"usable_range_above_4g_keeps_guess", CELLS_2_2,
     "chosen { kestu,usable-memory-range = <1 0 0 0x1000000>; };"
     "memory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0 0x10000000>; };",
     0x8000000, 0x8000000},
    {"short_usable_range_ignored", CELLS_2_2,
     "chosen { kestu,usable-memory-range = <0 0x48000000 0>; };"
     "memory@40000000 { device_type = \"memory\"; reg = <0 0x40100000 0 0x10000000>; };",
     0, 0x40200000},
    // What is a memory node.
    {"device_type_prefix_or_case_not_memory", CELLS_1_1,
     "a { device_type = \"memoryx\"; reg = <0x10000000 0x1000000>; };"
     "b { device_type = \"Memory\"; reg = <0x20000000 0x1000000>; };"
     "c { device_type = [6d 65 6d 6f 72 79]; reg = <0x30000000 0x1000000>; };"
     "d { reg = <0x38000000 0x1000000>; };"
     "memory@80000000 { device_type = \"memory\"; reg = <0x80000000 0x1000000>; };",
     0, 0x80000000},
    {"nested_memory_node_counts", CELLS_1_1,
     "soc { #address-cells = <1>; #size-cells = <1>;"
     " deeper { memory@50000000 { device_type = \"memory\"; reg = <0x50000000 0x1000000>; }; }; };",
     0, 0x50000000},
    {"memory_node_without_reg_skipped", CELLS_1_1, "memory { device_type = \"memory\"; };",
     0x18000000, 0x18000000},
    // Cell counts the check does not read entries with.
    {"address_cells_3_keeps_guess", "#address-cells = <3>; #size-cells = <1>;",
     "memory { device_type = \"memory\"; reg = <0 0 0x40000000 0x1000000>; };", 0x8000000,
     0x8000000},
    {"size_cells_3_keeps_guess", "#address-cells = <1>; #size-cells = <3>;",
     "memory { device_type = \"memory\"; reg = <0x40000000 0 0 0x1000000>; };", 0x8000000,
     0x8000000},
    {"both_cells_0_keep_guess", "#address-cells = <0>; #size-cells = <0>;",
     "memory { device_type = \"memory\"; reg = <0x40000000 0x1000000>; };", 0x8000000, 0x8000000},
    {"size_cells_0_keeps_guess", "#address-cells = <1>; #size-cells = <0>;",
     "memory { device_type = \"memory\"; reg = <0x40000000>; };", 0x8000000, 0x8000000},
    {"short_cell_property_means_1", "#address-cells = [00 02]; #size-cells = <1>;",
     "memory { device_type = \"memory\"; reg = <0x44000000 0x1000000>; };", 0, 0x44000000},
    // No 2 MiB boundary above the lowest bank below 4 GiB.
    {"lowest_bank_near_4g_keeps_guess", CELLS_1_1,
     "memory { device_type = \"memory\"; reg = <0xffe00010 0x1000>; };", 0x8000000, 0x8000000},
    {"lowest_bank_at_last_boundary", CELLS_1_1,
     "memory { device_type = \"memory\"; reg = <0xffe00000 0x1000>; };", 0x8000000, 0xffe00000},
};

// gtest finds this by argument-dependent lookup, so it must stay in tree_case's namespace. Without
// it a failing row would be printed as raw bytes.
void PrintTo(const tree_case &c, std::ostream *os) { *os << c.name; }

// The fixture holds no state: each row compiles its own tree, so rows can run alone or in any
// order.
class ram_start_tree : public testing::TestWithParam<tree_case> {};

TEST_P(ram_start_tree, finds_ram_start)
{
  const tree_case &c = GetParam();
  std::vector<uint8_t> blob = compile_dts(tree(c.cells, c.body));
  // This has to stop the test: an empty vector's data() may be null, and null boot data gives back
  // the guess, so the rows that expect the guess would pass with no tree examined.
  ASSERT_FALSE(blob.empty()) << "dtc failed";
  EXPECT_EQ(find_ram_start_in_device_tree(c.provisional, blob.data()), c.expected);
}

// The generator ends each test's name with the row's name instead of an index, so one row can be
// picked with a filter such as *bank_at_zero.
INSTANTIATE_TEST_SUITE_P(cases, ram_start_tree, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<tree_case> &i) { return i.param.name; });

TEST(ram_start, boot_data_that_is_no_tree_keeps_guess)
{
  EXPECT_EQ(find_ram_start_in_device_tree(0x60000000, nullptr), 0x60000000u);
  // A tag list as QEMU and older boot loaders pass it: ATAG_CORE, ATAG_MEM, ATAG_NONE.
  const uint32_t tags[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 0x10000000, 0x60000000, 0, 0};
  // The first word is the tag size 5, which is not the tree magic in either byte order.
  EXPECT_EQ(find_ram_start_in_device_tree(0x60000000, tags), 0x60000000u);
  // Only the magic's bytes in order (d0 0d fe ed) make a tree.
  const uint8_t swapped[64] = {0xed, 0xfe, 0x0d, 0xd0};
  // A little-endian host loads these four bytes as the word 0xd00dfeed, so a check that compared
  // the word without converting it from big-endian would wrongly accept them.
  EXPECT_EQ(find_ram_start_in_device_tree(0x40000000, swapped), 0x40000000u);
}

TEST(ram_start, tree_with_broken_header_keeps_guess)
{
  // The magic, then a header whose structure block is out of range.
  uint8_t blob[64] = {0xd0, 0x0d, 0xfe, 0xed, 0, 0, 0, 64, 0, 0, 0x10, 0};
  // The magic matches and the total size is 64, but the structure block's offset is 0x1000, or
  // 4096, far past the end. Matching the magic alone must not be enough.
  EXPECT_EQ(find_ram_start_in_device_tree(0x40000000, blob), 0x40000000u);
}

TEST(ram_start, cells_to_u64_reads_big_endian_cells)
{
  // The eight bytes all differ, so a mix-up of bytes or of the two cells changes the result.
  const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  EXPECT_EQ(cells_to_u64(cells, 2), 0x123456789abcdef0ull);
  EXPECT_EQ(cells_to_u64(cells, 1), 0x12345678ull);
  // The null pointer shows that a count of 0 reads nothing.
  EXPECT_EQ(cells_to_u64(nullptr, 0), 0ull);
}

TEST(ram_start, root_cell_count_defaults_to_1)
{
  // The second property is three bytes long, one short of a cell, and its zeros could not be
  // mistaken for the default of 1.
  std::vector<uint8_t> blob =
      compile_dts(tree("#address-cells = <2>; #size-cells = [00 00 00];", "a { };"));
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(root_cell_count(blob.data(), "#address-cells"), 2u);
  EXPECT_EQ(root_cell_count(blob.data(), "#size-cells"), 1u);       // shorter than a cell
  EXPECT_EQ(root_cell_count(blob.data(), "#interrupt-cells"), 1u);  // missing
  blob = compile_dts(tree("#address-cells = <7 1>;", ""));
  // The count comes back unchecked: 7 is returned as it stands, so refusing counts such as 3 is
  // left to the search for RAM.
  EXPECT_EQ(root_cell_count(blob.data(), "#address-cells"), 7u);  // first cell only
}

}  // namespace
