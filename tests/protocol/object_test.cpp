// SPDX-License-Identifier: MPL-2.0
#include "protocol/object.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(PObjectTest, NewObjectIsNullEmptyAndFalse)
{
    // A default object is null, counts as empty and false, renders as "null", and reads as 0 or an
    // empty string.
    PObject o;
    EXPECT_TRUE(o.isNull());
    EXPECT_TRUE(o.isEmpty());
    EXPECT_FALSE(o.asBool());
    EXPECT_EQ(ustring("null"), o.toString());
    EXPECT_EQ(0u, o.asUInt64());
    EXPECT_EQ(ustring(""), o.asString());
}

TEST(PObjectTest, IntegerAssignmentsAndNarrowing)
{
    PObject o;
    o = static_cast<int32_t>(-1);
    // The int32 -1 is kept as a 64-bit unsigned value with every bit set. asInt32 and asInt64 give
    // -1 back, but the string form is unsigned.
    EXPECT_EQ(18446744073709551615ULL, o.asUInt64());
    EXPECT_EQ(-1, o.asInt32());
    EXPECT_EQ(-1, o.asInt64());
    EXPECT_EQ(ustring("18446744073709551615"), o.asString());
    EXPECT_EQ(ustring("18446744073709551615"), o.toString());

    o = static_cast<uint32_t>(0xFFFFFFFFu);
    EXPECT_EQ(0xFFFFFFFFull, o.asUInt64());
    o = static_cast<uint64_t>(0x1234567890ABCDEFull);
    // Narrowing keeps the low bits: 0x1234567890ABCDEF gives 0x90ABCDEF, 0xCDEF and 0xEF. asInt8
    // reads 0xEF as the signed value -17.
    EXPECT_EQ(0x90ABCDEFu, o.asUInt32());
    EXPECT_EQ(0xCDEFu, o.asUInt16());
    EXPECT_EQ(0xEFu, o.asUInt8());
    EXPECT_EQ(static_cast<int8_t>(0xEF), o.asInt8());
    o = true;
    // An assigned bool is stored as the integer 1.
    EXPECT_EQ(1u, o.asUInt64());

    PObject zero(static_cast<uint64_t>(0));
    // An integer 0 is not empty, yet it is false.
    EXPECT_FALSE(zero.isEmpty());
    EXPECT_FALSE(zero.asBool());
    EXPECT_EQ(ustring("0"), zero.asString());
}

TEST(PObjectTest, BoolAndEmptinessPerKind)
{
    PObject s("x"), empty_s(""), arr, map, bin;
    // Calling asArray on a null object turns it into an array, and indexing with a key turns a
    // null object into a map.
    arr.asArray().push_back(PObject());
    map["k"] = 1;
    PObject::binary_type b;
    b.path = "/p";
    bin = b;
    EXPECT_TRUE(s.asBool());
    EXPECT_FALSE(empty_s.asBool());
    EXPECT_TRUE(arr.asBool());
    EXPECT_TRUE(map.asBool());
    EXPECT_TRUE(bin.asBool());
    // A string read as an integer gives 0.
    EXPECT_EQ(0u, s.asUInt64());
    // A binary counts as primitive, like a string; only arrays and maps are containers.
    EXPECT_TRUE(s.isPrimitive() && bin.isPrimitive() && arr.isContainer() && map.isContainer());
}

TEST(PObjectTest, ReadOnlyIndexNeverChangesTheObject)
{
    PObject o(static_cast<uint64_t>(7));
    const PObject &c = o;
    // Const indexing with a key or a position, and the const asMap and asBinary, return empty
    // results. None of them changes the integer held.
    EXPECT_TRUE(c["x"].isNull());
    EXPECT_TRUE(c[3].isNull());
    EXPECT_TRUE(c.asMap().empty());
    EXPECT_TRUE(c.asBinary().empty());
    EXPECT_TRUE(o.isInteger());
    EXPECT_EQ(7u, o.asUInt64());
    EXPECT_FALSE(c.hasMember("x"));

    // Non-const indexing with a key replaces the integer with a map that holds a null member under
    // that key.
    o["x"];
    ASSERT_TRUE(o.isMap());
    EXPECT_EQ(1u, o.asMap().size());
    EXPECT_TRUE(o.hasMember("x"));
    EXPECT_TRUE(o["x"].isNull());
}

TEST(PObjectTest, MutableAccessorsReplaceOtherKinds)
{
    PObject o("text");
    // Mutable accessors discard the current kind: the string becomes an array, and the array then
    // becomes a binary.
    o.asArray().push_back(PObject(static_cast<uint64_t>(1)));
    EXPECT_TRUE(o.isArray());
    EXPECT_EQ(1u, o.asArray().size());
    o.asBinary().path = "/f";
    EXPECT_TRUE(o.isBinary());
    EXPECT_EQ(ustring("/f"), o.asBinary().path);
}

TEST(PObjectTest, MutableIndexThrowsOutOfRange)
{
    PObject arr;
    arr.asArray().push_back(PObject("a"));
    EXPECT_EQ(ustring("a"), arr[0].asString());
    PObject map;
    map["b"] = 2;
    map["a"] = 1;
    // Indexing a map by position follows key order, so "a" (value 1) comes first even though "b"
    // was inserted first.
    EXPECT_EQ(1u, map[static_cast<size_t>(0)].asUInt64());
    EXPECT_EQ(2u, map[1].asUInt64());
    const PObject &cmap = map;
    // Const indexing past the end gives null, while the mutable index past the end throws for an
    // array, a map and an integer alike.
    EXPECT_TRUE(cmap[2].isNull());
    PObject integer(static_cast<uint64_t>(3));
    for (PObject *o : {&arr, &map, &integer}) {
        try {
            (*o)[5];
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            // The exception text is exact.
            EXPECT_STREQ("out_of_range: PObject::operator[]", e.what());
        }
    }
}

TEST(PObjectTest, AssigningANestedMemberToItsContainerIsSafe)
{
    PObject m;
    m["inner"]["deep"] = "v";
    m["other"] = 1;
    // A member of m is assigned into m itself. The result must be the member's old contents, not a
    // view of a map that the assignment has already replaced.
    m = m["inner"];
    EXPECT_EQ(ustring("{\"deep\": \"v\"}"), m.toString());

    PObject a;
    a.asArray().push_back(PObject("x"));
    a = a[0];
    EXPECT_EQ(ustring("\"x\""), a.toString());

    PObject moved;
    moved["k"]["j"] = 5;
    // The move form is checked too: the moved member must survive the replacement of its own
    // container.
    moved = std::move(moved["k"]);
    EXPECT_EQ(ustring("{\"j\": 5}"), moved.toString());
}

TEST(PObjectTest, CopiesAreDeep)
{
    PObject a;
    a["list"].asArray().push_back(PObject("x"));
    // Changes made through the copy leave a's nested array untouched.
    PObject b(a);
    b["list"].asArray().push_back(PObject("y"));
    b["list"][0] = "changed";
    EXPECT_EQ(ustring("{\"list\": [\"x\"]}"), a.toString());
    EXPECT_EQ(ustring("{\"list\": [\"changed\", \"y\"]}"), b.toString());
}

TEST(PObjectTest, RenderingFollowsByteOrderOfKeys)
{
    PObject m;
    m["b"] = 1;
    m["B"] = 2;
    m["a"] = 3;
    // Keys order by byte value: "B" (0x42) sorts before "a" (0x61), which sorts before "b". Both
    // rendering and iteration over asMap follow that order.
    EXPECT_EQ(ustring("{\"B\": 2, \"a\": 3, \"b\": 1}"), m.toString());
    std::vector<ustring> order;
    for (const auto &e : m.asMap())
        order.push_back(e.first);
    EXPECT_EQ((std::vector<ustring>{"B", "a", "b"}), order);

    PObject ex;
    ex["a"] = 1;
    ex["b"].asArray().push_back(PObject("x"));
    ex["b"].asArray().push_back(PObject());
    EXPECT_EQ(ustring("{\"a\": 1, \"b\": [\"x\", null]}"), ex.toString());
}

TEST(PObjectTest, BinaryEmptinessAndRendering)
{
    PObject::binary_type b;
    b.offset = 0;
    b.length = 10;
    PObject o;
    o = b;
    // A binary with an empty path is empty and false even with a length of 10. Its rendering
    // leaves the field names unquoted.
    EXPECT_TRUE(o.isEmpty());
    EXPECT_FALSE(o.asBool());
    EXPECT_EQ(ustring("{offset: 0, length: 10, path: \"\"}"), o.toString());
    b.path = "/x";
    // clear zeroes offset and length and empties the path as well, so the binary reports empty.
    b.clear();
    EXPECT_EQ(0u, b.offset);
    EXPECT_EQ(0u, b.length);
    EXPECT_TRUE(b.empty());
}

TEST(PObjectTest, SwapAndClear)
{
    PObject a("x"), b(static_cast<uint64_t>(2));
    // swap exchanges both values and kinds.
    a.swap(b);
    EXPECT_EQ(2u, a.asUInt64());
    EXPECT_EQ(ustring("x"), b.asString());
    // clear returns the object to null.
    a.clear();
    EXPECT_TRUE(a.isNull());
}
