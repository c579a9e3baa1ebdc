/*
 * Checks TStringList behaviour: name=value lookup and replacement, change notifications grouped by
 * nested BeginUpdate/EndUpdate, update brackets that still close after failures, sorted lists
 * under different duplicate and case policies, comma-text parsing and quoting, objects owned by
 * the list, and Assign.
 */
#include <gtest/gtest.h>

#include "platform/vcl/classes.h"

namespace vcl {
namespace {

TEST(StringList, NameValueLines) {
  TStringList L;
  L.Add("USER NAME=clerk");
  L.Add("PATH=/data/sales.db");
  L.Add("plain line");
  // Names match without regard to case and may contain spaces.
  EXPECT_EQ(L.Values("user name"), "clerk");
  EXPECT_EQ(L.Names(1), "PATH");
  EXPECT_EQ(L.ValueFromIndex(1), "/data/sales.db");
  // A line without '=' has no name.
  EXPECT_EQ(L.IndexOfName("plain line"), -1);
  // Only the first '=' separates name from value, so the value may itself contain '='.
  L.SetValue("PASSWORD", "x=y");
  EXPECT_EQ(L.Values("PASSWORD"), "x=y");
  // Replacing a value rewrites the whole line with the name as passed, so "PATH" becomes "path".
  L.SetValue("path", "/other.db");
  EXPECT_EQ(L.Get(1), "path=/other.db");
  // An empty value deletes the line, bringing the count from 4 back to 3.
  L.SetValue("PATH", "");
  EXPECT_EQ(L.Count(), 3);
  EXPECT_EQ(L.IndexOfName("PATH"), -1);
}

TEST(StringList, ChangeNotificationOncePerOutermostUpdateBracket) {
  TStringList L;
  int Changing = 0, Changed = 0;
  L.OnChanging = [&](TObject*) { ++Changing; };
  L.OnChange = [&](TObject*) { ++Changed; };
  L.Add("a");
  EXPECT_EQ(Changed, 1);
  L.BeginUpdate();
  L.BeginUpdate();
  L.Add("b");
  L.Delete(0);
  L.EndUpdate();
  EXPECT_EQ(Changed, 1);
  L.EndUpdate();
  // Counts after closing: OnChanging fired once for Add("a") and once for the outer bracket,
  // giving 2. OnChange fired the same way, giving 2.
  EXPECT_EQ(Changing, 2);
  EXPECT_EQ(Changed, 2);
  // CRLF, CR and LF all end a line. A trailing break adds no empty line.
  L.SetText("x\r\ny\rz\n");
  EXPECT_EQ(Changed, 3);
  EXPECT_EQ(L.Count(), 3);
  EXPECT_EQ(L.Text(), "x\ny\nz\n");
}

// A failure inside a bracket still ends it, and the failure is what the
// caller sees even when the closing notification fails as well.
TEST(StringList, AFailedOperationEndsItsUpdateBracket) {
  TStringList L;
  L.SetText("a\nb\n");
  int Changed = 0;
  L.OnChange = [&](TObject*) { ++Changed; };
  // The failing Move still closes its bracket and fires OnChange once.
  EXPECT_THROW(L.Move(0, 5), EListError);
  EXPECT_EQ(L.UpdateCount(), 0);
  EXPECT_EQ(Changed, 1);

  L.OnChange = [](TObject*) { throw EInvalidOp("notification failed"); };
  EXPECT_THROW(L.Exchange(0, 7), EListError);
  EXPECT_EQ(L.UpdateCount(), 0);
  // With no other failure, the exception raised by the notification itself reaches the caller.
  EXPECT_THROW(L.SetText("c\n"), EInvalidOp);
  EXPECT_EQ(L.UpdateCount(), 0);
}

TEST(StringList, SortedListsKeepOrderAndHandleDuplicates) {
  TStringList L;
  L.SetSorted(true);
  // The list sorts case-insensitively. The second "apple" is dropped as a duplicate of "Apple"
  // under the starting policy.
  for (const char* S : {"pear", "Apple", "fig", "apple"}) L.Add(S);
  EXPECT_EQ(L.CommaText(), "Apple,fig,pear");
  EXPECT_EQ(L.IndexOf("PEAR"), 2);
  L.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(L.Add("FIG"), EListError);
  // Inserting at a position is refused in a sorted list.
  EXPECT_THROW(L.Insert(0, "a"), EListError);
  L.SetCaseSensitive(true);
  L.SetDuplicates(TDuplicates::dupAccept);
  // Once the comparison is case-sensitive, "apple" is a distinct entry, so the count reaches 4.
  L.Add("apple");
  EXPECT_EQ(L.Count(), 4);
}

TEST(StringList, CommaTextQuotesWhatNeedsIt) {
  TStringList L;
  // Spaces after a comma are skipped, doubled quotes inside quotes become one quote, and a
  // trailing comma adds an empty item.
  L.SetCommaText("a, \"b c\",\"d\"\"e\",");
  ASSERT_EQ(L.Count(), 4);
  EXPECT_EQ(L[1], "b c");
  EXPECT_EQ(L[2], "d\"e");
  EXPECT_EQ(L[3], "");
  // The empty item is written back as "".
  EXPECT_EQ(L.CommaText(), "a,\"b c\",\"d\"\"e\",\"\"");
}

TEST(StringList, OwnedObjectsAreDestroyedWithTheirLines) {
  struct TCounted : TObject {
    explicit TCounted(int& N) : Count(N) { ++Count; }
    ~TCounted() override { --Count; }
    int& Count;
  };
  int Live = 0;
  {
    TStringList L;
    L.SetOwnsObjects(true);
    L.AddObject("a", new TCounted(Live));
    L.AddObject("b", new TCounted(Live));
    // Deleting a line frees the object it owns.
    L.Delete(0);
    EXPECT_EQ(Live, 1);
  }
  EXPECT_EQ(Live, 0);
}

TEST(StringList, AssignCopiesLinesAndRefusesOtherKinds) {
  TStringList A, B;
  A.SetText("1\n2");
  B.Assign(A);
  EXPECT_TRUE(B.Equals(A));
  TComponent C(nullptr);
  try {
    B.Assign(C);
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Cannot assign a TComponent to a TStringList");
  }
  // The refused Assign leaves B with its two lines, so index 2 is out of bounds.
  EXPECT_THROW(B.Get(2), EListError);
}

}  // namespace
}  // namespace vcl
