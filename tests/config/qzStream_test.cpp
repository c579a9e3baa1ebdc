/*
 * Tests the binary component stream: WriteStream turns a component tree into bytes, ReadStream
 * rebuilds the tree into an existing root, and the Copy functions clone a tree through the stream.
 * TStreamProbe publishes one property of each kind the stream handles, each with a declared
 * default, so the writer tests can check that default values are left out. The expected bytes are
 * spelled by hand with Short, Obj, Prop and Signed: a TPF0 signature, then for each object a
 * length-prefixed class name and object name, its properties, a zero byte, its children and
 * another zero byte. Reading needs classes registered by name, which SetUpTestSuite does once for
 * the whole suite.
 */
#include "config/qzStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Explorer.h"

namespace {

using namespace config;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Classes with one property of every kind the stream knows.

const vcl::TEnumTypeInfo ProbeKind{"TProbeKind", {"pkRed", "pkGreen", "pkBlue"}};
// The names follow the enumerators' order, so pmSafe, at index 2, is read and written as "pmSafe".
const vcl::TEnumTypeInfo ProbeMode{"TProbeMode", {"pmNone", "pmFast", "pmSafe"}};
enum class TProbeMode { pmNone, pmFast, pmSafe };

// Set only by the loading-order test. While it is non-null, each Loaded call appends the probe's
// caption.
std::vector<std::string>* LoadedLog = nullptr;

class TStreamProbe : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TStreamProbe)
 public:
  explicit TStreamProbe(vcl::TComponent* Owner) : TExplorerInterfaceNode(Owner) {}

  int32_t Number() const { return FNumber; }
  void SetNumber(int32_t V) { FNumber = V; }
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t V) { FMaxConnections = V; }
  // Has no setter and is registered without one, so a stream that sets Fixed fails with "Property
  // is read-only".
  int32_t Fixed() const { return 1; }
  bool Flag() const { return FFlag; }
  void SetFlag(bool V) { FFlag = V; }
  uint32_t Kinds() const { return FKinds; }
  void SetKinds(uint32_t V) { FKinds = V; }
  TProbeMode Mode() const { return FMode; }
  void SetMode(TProbeMode V) { FMode = V; }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& V) { FCaption = V; }
  // Hands out the list from a const getter, which is why FLines is mutable.
  vcl::TStrings* Lines() const { return &FLines; }
  vcl::TComponent* Buddy() const { return FBuddy; }
  void SetBuddy(vcl::TComponent* V) { FBuddy = V; }
  bool LoadingWhenNumberSet = false;

  // Runs the base Loaded first and then logs, so the log shows the order in which objects finish
  // loading.
  void Loaded() override {
    TExplorerInterfaceNode::Loaded();
    if (LoadedLog) LoadedLog->push_back(Caption());
  }

 private:
  int32_t FNumber = 0;
  // Starts at the value given to WithDefault(-1), so an untouched probe writes no MaxConnections.
  int32_t FMaxConnections = -1;
  bool FFlag = true;
  uint32_t FKinds = 3;  // pkRed, pkGreen
  TProbeMode FMode = TProbeMode::pmNone;
  std::string FCaption;
  mutable vcl::TStringList FLines;
  vcl::TComponent* FBuddy = nullptr;
};

// Each property is registered with a getter, an optional setter and, for most kinds, a default. A
// value equal to its default is not written. Caption has no default, yet an empty caption is also
// left out.
VCL_DEFINE_CLASS(TStreamProbe, TExplorerInterfaceNode, [](vcl::TClassBuilder<TStreamProbe>& B) {
  using T = TStreamProbe;
  B.Integer("Number", &T::Number, &T::SetNumber).WithDefault(0);
  B.Integer("MaxConnections", &T::MaxConnections, &T::SetMaxConnections).WithDefault(-1);
  B.Integer("Fixed", &T::Fixed, nullptr);
  B.Boolean("Flag", &T::Flag, &T::SetFlag).WithDefault(1);
  // Set values hold one bit per ProbeKind element in declared order. For example, 5 has bits 0 and
  // 2 and is written as pkRed, pkBlue, while 4 is pkBlue alone.
  B.Set("Kinds", ProbeKind, &T::Kinds, &T::SetKinds).WithDefault(3);
  B.Enumeration("Mode", ProbeMode, &T::Mode, &T::SetMode).WithDefault(0);
  B.String("Caption", &T::Caption, &T::SetCaption);
  B.Strings("Lines", &T::Lines);
  // A reference is written as the target's name. On reading, a reference to an object that appears
  // later in the stream is still resolved.
  B.Reference<vcl::TComponent>("Buddy", &T::Buddy, &T::SetBuddy);
})

// Refuses children while it is being read, as a failing insertion check does.
class TPickyNode : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TPickyNode)
 public:
  using TExplorerInterfaceNode::TExplorerInterfaceNode;
  // Throws only while loading, so a tree can be built by hand with SetParent, but reading or
  // copying a child into this node fails.
  void InsertItem(TItem* Item) override {
    if (IsLoading()) throw vcl::EInvalidOp("refused");
    TExplorerInterfaceNode::InsertItem(Item);
  }
};
VCL_DEFINE_CLASS(TPickyNode, TExplorerInterfaceNode)

// A node whose constructor gives a value that the writer leaves out.
class TNamedNode : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TNamedNode)
 public:
  // A copy made through the stream keeps this "Unknown" when the source's empty text is not
  // written.
  explicit TNamedNode(vcl::TComponent* Owner) : TExplorerInterfaceNode(Owner) { SetText("Unknown"); }
};
VCL_DEFINE_CLASS(TNamedNode, TExplorerInterfaceNode)

// A node that is never streamed.
class TTransientNode : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TTransientNode)
 public:
  using TExplorerInterfaceNode::TExplorerInterfaceNode;
  // The writer leaves this node, and every node below it, out of the stream.
  bool IsTransient() const override { return true; }
};
VCL_DEFINE_CLASS(TTransientNode, TExplorerInterfaceNode)

// A target that takes only Capacity bytes.
class TShortStream : public TStream {
 public:
  explicit TShortStream(int64_t Capacity) : FCapacity(Capacity) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // Accepts no more than the room left and reports how much it took. For example, with capacity 3,
  // a 10-byte write takes 3 and returns 3.
  int64_t Write(const void*, int64_t Count) override {
    const int64_t N = std::min(Count, FCapacity - FSize);
    FSize += N;
    return N;
  }
  // Returns the bytes written so far whatever is asked for.
  int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }

 private:
  int64_t FCapacity;
  int64_t FSize = 0;
};

// ---------------------------------------------------------------------------
// Helpers to spell streams.

std::string Short(std::string_view S) { return std::string(1, static_cast<char>(S.size())) + std::string(S); }
// The zero byte after the class name is an empty object name, that is, a length byte of zero. The
// next zero ends the properties and the last one ends the children.
std::string Obj(std::string_view Class, std::string_view Props, std::string_view Children = "") {
  return Short(Class) + '\0' + std::string(Props) + '\0' + std::string(Children) + '\0';
}
// The value already starts with its type tag, so Prop only adds the length-prefixed name.
std::string Prop(std::string_view Name, std::string_view Value) { return Short(Name) + std::string(Value); }
std::string Signed(std::string_view Object) { return "TPF0" + std::string(Object); }

std::string Write(vcl::TComponent& Root) {
  TMemoryStream S;
  WriteStream(S, Root);
  return S.Bytes();
}

void Read(const std::string& Bytes, vcl::TComponent& Root) {
  TMemoryStream S(Bytes);
  ReadStream(S, Root);
}

// The message of the stream error that reading Bytes raises.
std::string ReadFailure(const std::string& Bytes) {
  // The root is owned by a local owner, which disposes of it when the function returns. Errors
  // that are not stream errors propagate to the test.
  vcl::TComponent Owner(nullptr);
  auto* Root = new TStreamProbe(&Owner);
  try {
    Read(Bytes, *Root);
  } catch (const vcl::EStreamError& E) {
    return E.Message();
  }
  return "no error";
}

class StreamTest : public ::testing::Test {
 protected:
  // Registers the probe classes and the separator by name once for the suite. Registering the same
  // class again has no effect.
  static void SetUpTestSuite() {
    RegisterStreamClass(&TStreamProbe::StaticClass());
    RegisterStreamClass(&TPickyNode::StaticClass());
    RegisterStreamClass(&TNamedNode::StaticClass());
    RegisterStreamClass(&TExplorerSeparatorNode::StaticClass());
  }
  vcl::TComponent Owner{nullptr};
  TStreamProbe* NewProbe(TExplorerNodes* Parent = nullptr) {
    auto* P = new TStreamProbe(&Owner);
    if (Parent) P->SetParent(Parent);
    return P;
  }
};

// ---------------------------------------------------------------------------
// Writer

TEST_F(StreamTest, DefaultsWriteNoProperties) {
  TStreamProbe* P = NewProbe();
  // Creating the empty sub-item list and clearing Lines still leaves nothing to write. The
  // expected bytes are the class name with its length 12, an empty name, no properties and no
  // children.
  P->SubItems();  // asked for, but empty
  P->Lines()->Clear();
  EXPECT_EQ(Write(*P), "TPF0\x0CTStreamProbe\x00\x00\x00"s);
}

// Each value takes the smallest signed form that holds it, little-endian. For example, 127 fits
// one byte after tag 02; 128 needs tag 03 with 80 00; and 40000 needs tag 04 with 40 9C 00 00,
// since 0x9C40 is 40000.
TEST_F(StreamTest, IntegersUseTheShortestEncoding) {
  struct TCase {
    int32_t Value;
    std::string Bytes;
  } Cases[] = {
      {127, "\x02\x7F"s},          {128, "\x03\x80\x00"s},          {-129, "\x03\x7F\xFF"s},
      {40000, "\x04\x40\x9C\x00\x00"s}, {-128, "\x02\x80"s},       {32767, "\x03\xFF\x7F"s},
      {-32768, "\x03\x00\x80"s},   {-32769, "\x04\xFF\x7F\xFF\xFF"s}, {1, "\x02\x01"s},
      {INT32_MIN, "\x04\x00\x00\x00\x80"s}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Value);
    TStreamProbe* P = NewProbe();
    P->SetNumber(Case.Value);
    const std::string Expected = Signed(Obj("TStreamProbe", Prop("Number", Case.Bytes)));
    EXPECT_EQ(Write(*P), Expected);
    TStreamProbe* Back = NewProbe();
    // The expected bytes must also read back to the same value.
    Read(Expected, *Back);
    EXPECT_EQ(Back->Number(), Case.Value);
  }
}

TEST_F(StreamTest, EachKindIsWrittenByItsRule) {
  struct TCase {
    const char* Name;
    std::function<void(TStreamProbe&)> Set;
    std::string Props;
  } Cases[] = {
      {"Boolean with default True holding False", [](TStreamProbe& P) { P.SetFlag(false); },
       Prop("Flag", "\x08")},
      {"Boolean True", [](TStreamProbe& P) { P.SetChecked(true); }, Prop("Checked", "\x09")},
      {"Boolean False default", [](TStreamProbe& P) { P.SetVisible(false); },
       Prop("Visible", "\x08")},
      {"empty set against a non-empty default", [](TStreamProbe& P) { P.SetKinds(0); },
       Prop("Kinds", "\x0B\x00"s)},
      {"set in element order", [](TStreamProbe& P) { P.SetKinds(5); },
       Prop("Kinds", "\x0B" + Short("pkRed") + Short("pkBlue") + '\0')},
      {"enumeration", [](TStreamProbe& P) { P.SetMode(TProbeMode::pmSafe); },
       Prop("Mode", "\x07" + Short("pmSafe"))},
      {"string of 255 bytes", [](TStreamProbe& P) { P.SetCaption(std::string(255, 'x')); },
       Prop("Caption", "\x06\xFF" + std::string(255, 'x'))},
      {"string of 256 bytes", [](TStreamProbe& P) { P.SetCaption(std::string(256, 'y')); },
       Prop("Caption", "\x0C\x00\x01\x00\x00"s + std::string(256, 'y'))},
      {"empty string", [](TStreamProbe& P) { P.SetCaption(""); }, ""},
      {"string list", [](TStreamProbe& P) { P.Lines()->SetCommaText("a,\"\""); },
       Prop("Lines.Strings", "\x01\x06\x01" "a\x06\x00\x00"s)},
      {"sub items in their place", [](TStreamProbe& P) {
         // In the expected bytes SubItems.Strings comes before Text, although Text is set later,
         // so the written order comes from the property list and not from the order of setting.
         P.SubItems()->Add("S");
         P.SetText("T");
       },
       Prop("SubItems.Strings", "\x01\x06\x01S\x00"s) + Prop("Text", "\x06\x01T")},
      {"tag and image index", [](TStreamProbe& P) {
         // Tag -1 needs only the byte FF. ImageIndex 0 is written because it differs from the
         // default of -1.
         P.SetTag(-1);
         P.SetImageIndex(0);
         // An index given to a node without a parent adds nothing to the stream.
         P.SetIndex(5);
       },
       Prop("Tag", "\x02\xFF") + Prop("ImageIndex", "\x02\x00"s)},
  };
  // Each case also reads its bytes back and writes them again. This shows, for instance, that a
  // 255-byte caption keeps the short form with a length byte of FF, while 256 bytes switch to tag
  // 0C with a four-byte length of 00 01 00 00.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TStreamProbe* P = NewProbe();
    Case.Set(*P);
    const std::string Expected = Signed(Obj("TStreamProbe", Case.Props));
    EXPECT_EQ(Write(*P), Expected);
    // What was written reads back to the same stream.
    TStreamProbe* Back = NewProbe();
    Read(Expected, *Back);
    // Writing again must give the same bytes, so nothing is lost or added in the round trip.
    EXPECT_EQ(Write(*Back), Expected);
  }
}

TEST_F(StreamTest, ChildrenFollowInOrderAndTransientOnesAreLeftOut) {
  TStreamProbe* Root = NewProbe();
  NewProbe(Root)->SetText("a");
  auto* Separator = new TExplorerSeparatorNode(&Owner);
  Separator->SetParent(Root);
  auto* Transient = new TTransientNode(&Owner);
  Transient->SetText("not written");
  Transient->SetParent(Root);
  NewProbe(Transient);
  // The children follow in list order. The separator has no properties of its own, and the
  // transient node is left out together with its child, so this probe is the third child written.
  NewProbe(Root)->SetNumber(2);
  const std::string Expected = Signed(Obj(
      "TStreamProbe", "",
      Obj("TStreamProbe", Prop("Text", "\x06\x01" "a")) + Obj("TExplorerSeparatorNode", "") +
          Obj("TStreamProbe", Prop("Number", "\x02\x02"))));
  EXPECT_EQ(Write(*Root), Expected);
}

TEST_F(StreamTest, NamesAreCutAndReferencesNamed) {
  TStreamProbe* Root = NewProbe();
  Root->SetName("Root");
  TStreamProbe* Child = NewProbe(Root);
  Child->SetName("Child");
  Root->SetBuddy(Child);
  Child->SetBuddy(Root);
  // A name given while it equals the text carries the text along.
  const std::string Expected = "TPF0"s + Short("TStreamProbe") + Short("Root") +
                               Prop("Text", "\x06" + Short("Root")) +
                               Prop("Buddy", "\x07" + Short("Child")) + '\0' +
                               Short("TStreamProbe") + Short("Child") +
                               Prop("Text", "\x06" + Short("Child")) +
                               Prop("Buddy", "\x07" + Short("Root")) + '\0' + '\0' + '\0';
  EXPECT_EQ(Write(*Root), Expected);

  // A separate owner keeps the names read away from the source's names. RootNameIsMadeUnique shows
  // that a root name already taken under the same owner gets a suffix.
  vcl::TComponent Other(nullptr);
  auto* Back = new TStreamProbe(&Other);
  Read(Expected, *Back);
  ASSERT_EQ(Back->Count(), 1);
  // The root's Buddy names an object that comes later in the stream, yet both references resolve.
  EXPECT_EQ(Back->Buddy(), Back->Items(0));
  EXPECT_EQ(static_cast<TStreamProbe*>(Back->Items(0))->Buddy(), Back);
}

TEST_F(StreamTest, ShortTextsAreCutTo255Bytes) {
  TStreamProbe* P = NewProbe();
  const std::string Long(300, 'N');
  P->SetName(Long);
  // Clears the text that the name carried along, so only the 300-byte name, cut to 255 bytes, and
  // Mode are written.
  P->SetText("");
  P->SetMode(TProbeMode::pmFast);
  EXPECT_EQ(Write(*P), Signed(Short("TStreamProbe") + "\xFF" + Long.substr(0, 255) +
                              Prop("Mode", "\x07" + Short("pmFast")) + '\0' + '\0'));
}

TEST_F(StreamTest, WriteThatTheTargetCannotCompleteFails) {
  TStreamProbe* Root = NewProbe();
  Root->SetCaption(std::string(300, 'c'));
  const int64_t Full = static_cast<int64_t>(Write(*Root).size());
  // Any target that takes fewer bytes than the full stream fails, even one byte short, so the
  // writer checks each write's count and not only the total.
  for (int64_t Capacity : {int64_t{0}, int64_t{3}, Full - 1}) {
    SCOPED_TRACE(Capacity);
    TShortStream Target(Capacity);
    try {
      WriteStream(Target, *Root);
      ADD_FAILURE() << "no error";
    } catch (const vcl::EWriteError& E) {
      EXPECT_EQ(E.Message(), "Stream write error");
    }
  }
  // A target that takes exactly the full size succeeds.
  TShortStream Exact(Full);
  EXPECT_NO_THROW(WriteStream(Exact, *Root));
}

// ---------------------------------------------------------------------------
// Reader

TEST_F(StreamTest, RoundTripKeepsEveryStoredValueAndTheTreeShape) {
  TStreamProbe* Root = NewProbe();
  Root->SetText("root");
  Root->SetKinds(6);
  TStreamProbe* A = NewProbe(Root);
  A->SetText("a");
  A->SetNumber(-70000);
  A->SetMode(TProbeMode::pmFast);
  A->Lines()->SetCommaText("x,y,z");
  A->SubItems()->Add("col");
  TStreamProbe* B = NewProbe(A);
  // 1000 bytes need the long string form, and -70000 needs the four-byte integer form.
  B->SetText(std::string(1000, 'b'));
  B->SetFlag(false);
  B->SetRadioItem(true);
  B->SetChecked(true);
  const std::string Bytes = Write(*Root);

  vcl::TComponent Other(nullptr);
  auto* Copy = new TStreamProbe(&Other);
  Read(Bytes, *Copy);
  // The copy writes back to identical bytes, so every stored value and the tree shape survived.
  EXPECT_EQ(Write(*Copy), Bytes);
  ASSERT_EQ(Copy->Count(), 1);
  auto* CA = static_cast<TStreamProbe*>(Copy->Items(0));
  EXPECT_EQ(CA->Text(), "a");
  EXPECT_EQ(CA->Number(), -70000);
  EXPECT_EQ(CA->Mode(), TProbeMode::pmFast);
  EXPECT_EQ(CA->Lines()->CommaText(), "x,y,z");
  EXPECT_EQ(CA->SubItems()->CommaText(), "col");
  ASSERT_EQ(CA->Count(), 1);
  auto* CB = static_cast<TStreamProbe*>(CA->Items(0));
  EXPECT_EQ(CB->Text().size(), 1000u);
  EXPECT_TRUE(CB->Checked());
  EXPECT_FALSE(CB->Flag());
  // Objects read are owned by the target root even when their parent is another object read.
  EXPECT_EQ(CB->Owner(), Copy) << "objects read are owned by the root";
}

TEST_F(StreamTest, ObjectsReadAreOwnedByTheRootAndLoadedRootFirst) {
  TStreamProbe* Root = NewProbe();
  Root->SetCaption("root");
  TStreamProbe* First = NewProbe(Root);
  First->SetCaption("first");
  NewProbe(First)->SetCaption("inner");
  NewProbe(Root)->SetCaption("second");
  const std::string Bytes = Write(*Root);

  std::vector<std::string> Loaded;
  LoadedLog = &Loaded;
  auto* Target = new TStreamProbe(&Owner);
  Target->SetCaption("target");
  // The target's own caption, "target", is replaced by the stream's root values. Loaded then runs
  // for the root and each object read, parents before their children.
  Read(Bytes, *Target);
  LoadedLog = nullptr;
  EXPECT_EQ(Loaded, (std::vector<std::string>{"root", "first", "inner", "second"}));
  // Three objects were read below the root, and the root owns all of them.
  EXPECT_EQ(Target->ComponentCount(), 3);
  EXPECT_FALSE(Target->IsLoading());
  EXPECT_FALSE(Target->Items(0)->IsLoading());
}

TEST_F(StreamTest, NamesMatchIgnoringAsciiCase) {
  // Class, property, enumerator and set element names all match whatever their ASCII case, as does
  // the path SubItems.Strings. The identifier true is also accepted for a Boolean.
  const std::string Bytes =
      Signed(Obj("TSTREAMPROBE", Prop("MAXCONNECTIONS", "\x02\x05") + Prop("flag", "\x07\x04true") +
                                     Prop("MODE", "\x07\x06PMSAFE") +
                                     Prop("kinds", "\x0B\x06PKBLUE\x00"s) +
                                     Prop("subitems.STRINGS", "\x01\x06\x01q\x00"s)));
  TStreamProbe* P = NewProbe();
  Read(Bytes, *P);
  EXPECT_EQ(P->MaxConnections(), 5);
  EXPECT_TRUE(P->Flag());
  EXPECT_EQ(P->Mode(), TProbeMode::pmSafe);
  // PKBLUE matches pkBlue, the element for bit 2, so the set becomes 4.
  EXPECT_EQ(P->Kinds(), 4u);
  EXPECT_EQ(P->SubItems()->CommaText(), "q");
}

TEST_F(StreamTest, RootOfADifferentClassTakesWhatFits) {
  const std::string Bytes = Signed(Obj(
      "TExplorerSeparatorNode", Prop("Text", "\x06\x02hi"),
      Obj("TStreamProbe", Prop("Number", "\x02\x09")) + Obj("TExplorerSeparatorNode", "")));
  // The stream's root class differs from the target. The root's Text, which the target also has,
  // is applied, and each child is created as the class the stream names.
  auto* Root = new TExplorerInterfaceNode(&Owner);
  Read(Bytes, *Root);
  EXPECT_EQ(Root->Text(), "hi");
  ASSERT_EQ(Root->Count(), 2);
  EXPECT_EQ(static_cast<TStreamProbe*>(Root->Items(0))->Number(), 9);
  EXPECT_EQ(static_cast<TExplorerNodes*>(Root->Items(1))->Kind(), 2);
}

TEST_F(StreamTest, StringListsAreReplacedNotAppended) {
  TStreamProbe* P = NewProbe();
  P->Lines()->Add("old");
  // The list holds one string in the long form, a four-byte length of 1 and then n. It replaces
  // the existing "old" line instead of adding to it.
  Read(Signed(Obj("TStreamProbe", Prop("Lines.Strings", "\x01\x0C\x01\x00\x00\x00n\x00"s))), *P);
  EXPECT_EQ(P->Lines()->CommaText(), "n");
}

TEST_F(StreamTest, EveryTruncatedPrefixFailsWithAReadError) {
  TStreamProbe* Root = NewProbe();
  Root->SetText("root");
  Root->SetKinds(5);
  Root->SetFlag(false);
  Root->SetMode(TProbeMode::pmFast);
  Root->SetBuddy(Root);
  Root->SetName("R");
  TStreamProbe* Child = NewProbe(Root);
  Child->SetNumber(40000);
  Child->SetCaption(std::string(300, 'z'));
  Child->Lines()->SetCommaText("a,b");
  NewProbe(Child)->SetNumber(-129);
  const std::string Bytes = Write(*Root);
  // With an object prefix carrying a position, too.
  const std::string Prefixed =
      Signed(Obj("TStreamProbe", "", "\xF2\x02\x00"s + Obj("TStreamProbe", "")));
  for (const std::string& Full : {Bytes, Prefixed}) {
    // The whole stream must read cleanly first, so any failure below comes only from cutting it
    // short.
    ASSERT_EQ(ReadFailure(Full), "no error");
    for (size_t Length = 0; Length < Full.size(); ++Length) {
      SCOPED_TRACE(Length);
      // Every shorter prefix, including the empty one, must fail with the read error and not with
      // any other message.
      EXPECT_EQ(ReadFailure(Full.substr(0, Length)), "Stream read error");
    }
  }
}

TEST_F(StreamTest, FailuresCarryTheirMessages) {
  // The signature, the class name and an empty object name. Each case appends its properties and
  // then the two closing zeros.
  const std::string Head = "TPF0"s + Short("TStreamProbe") + '\0';
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Message;
  } Cases[] = {
      {"signature", "TPF1"s + Obj("TStreamProbe", ""), "Invalid stream format"},
      {"class not registered", Signed(Obj("TStreamProbe", "", Obj("TNope", ""))),
       "Class TNope not found"},
      {"path through a non-object", Head + Prop("Text.Strings", "\x01\x00"s) + "\0\0"s,
       "Invalid property path"},
      {"path through an unknown name", Head + Prop("Nope.Strings", "\x01\x00"s) + "\0\0"s,
       "Invalid property path"},
      {"unknown property", Head + Prop("Nope", "\x02\x01") + "\0\0"s, "Property does not exist"},
      {"unknown extra property", Head + Prop("Lines.Nope", "\x01\x00"s) + "\0\0"s,
       "Property does not exist"},
      {"read-only property", Head + Prop("Fixed", "\x02\x01") + "\0\0"s, "Property is read-only"},
      {"string for an integer", Head + Prop("Number", "\x06\x01" "1") + "\0\0"s,
       "Invalid property value"},
      {"integer for a string", Head + Prop("Caption", "\x02\x01") + "\0\0"s,
       "Invalid property value"},
      {"unknown identifier", Head + Prop("Mode", "\x07\x06pmSlow") + "\0\0"s,
       "Invalid property value"},
      {"Boolean as integer", Head + Prop("Flag", "\x02\x01") + "\0\0"s, "Invalid property value"},
      {"unknown set element", Head + Prop("Kinds", "\x0B\x06pkPink\x00"s) + "\0\0"s,
       "Invalid property value"},
      {"set without its tag", Head + Prop("Kinds", "\x01\x00"s) + "\0\0"s,
       "Invalid property value"},
      {"list without its tag", Head + Prop("Lines.Strings", "\x06\x00"s) + "\0\0"s,
       "Invalid property value"},
      {"floating-point value", Head + Prop("Number", "\x05"s + std::string(10, '\0')) + "\0\0"s,
       "Invalid property value"},
      {"unknown reference", Head + Prop("Buddy", "\x07\x04Nope") + "\0\0"s,
       "Invalid property value"},
      {"named handler", Head + Prop("OnCheck", "\x07\x04Proc") + "\0\0"s,
       "Invalid property value"},
      {"string list taking a value", Head + Prop("Lines", "\x0D") + "\0\0"s,
       "Invalid property value"},
      {"inherited object", Signed(Obj("TStreamProbe", "", "\xF1"s + Obj("TStreamProbe", ""))),
       "Invalid stream format"},
      {"long string longer than the stream", Head + Prop("Caption", "\x0C\xFF\xFF\xFF\x7F"s) + "xx",
       "Stream read error"},
  };
  // Each case must fail with its own message. The last one declares a 0x7FFFFFFF-byte string while
  // only two bytes follow, and it ends in a read error.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ReadFailure(Case.Bytes), Case.Message);
  }
  // A cleared handler and a cleared reference read fine.
  EXPECT_EQ(ReadFailure(Head + Prop("OnCheck", "\x0D") + Prop("Buddy", "\x0D") + "\0\0"s), "no error");
}

TEST_F(StreamTest, NestingIsLimited) {
  // Nested(3), for example, is one probe inside another inside a third. The loop wraps the
  // innermost object Depth - 1 times.
  auto Nested = [](int Depth) {
    std::string S = Obj("TStreamProbe", "");
    for (int I = 1; I < Depth; ++I) S = Obj("TStreamProbe", "", S);
    return "TPF0" + S;
  };
  EXPECT_EQ(ReadFailure(Nested(kMaxStreamNesting)), "no error");
  // One level more than kMaxStreamNesting is refused as a format error.
  EXPECT_EQ(ReadFailure(Nested(kMaxStreamNesting + 1)), "Invalid stream format");
}

TEST_F(StreamTest, AFailedObjectIsDestroyedAndEarlierOnesStay) {
  const std::string Bytes = Signed(Obj(
      "TStreamProbe", "",
      Obj("TStreamProbe", Prop("Number", "\x02\x01")) +
          Obj("TStreamProbe", "", Obj("TStreamProbe", "") + Obj("TStreamProbe", Prop("Nope", "\x02\x01")))));
  auto* Root = new TStreamProbe(&Owner);
  try {
    // The root's second child has a child and then a second child with an unknown property, so
    // reading stops in that grandchild.
    Read(Bytes, *Root);
    FAIL() << "no error";
  } catch (const vcl::EReadError& E) {
    EXPECT_EQ(E.Message(), "Property does not exist");
  }
  // The first child, read completely, stays with its value 1. The failed second child and the
  // child already read below it are removed, and every loading flag is cleared.
  ASSERT_EQ(Root->Count(), 1);
  EXPECT_EQ(static_cast<TStreamProbe*>(Root->Items(0))->Number(), 1);
  EXPECT_EQ(Root->ComponentCount(), 1) << "the failed object and its children are gone";
  EXPECT_FALSE(Root->IsLoading());
  EXPECT_FALSE(Root->Items(0)->IsLoading());
}

TEST_F(StreamTest, PrefixPositionPlacesTheChild) {
  const std::string Bytes =
      Signed(Obj("TStreamProbe", "",
                 Obj("TStreamProbe", Prop("Number", "\x02\x01")) +
                     Obj("TStreamProbe", Prop("Number", "\x02\x02")) + "\xF2\x02\x00"s +
                     Obj("TStreamProbe", Prop("Number", "\x02\x03"))));
  TStreamProbe* Root = NewProbe();
  // The third child carries position 0, so it is inserted first and Items(0) holds 3.
  Read(Bytes, *Root);
  ASSERT_EQ(Root->Count(), 3);
  EXPECT_EQ(static_cast<TStreamProbe*>(Root->Items(0))->Number(), 3);
}

TEST_F(StreamTest, RootNameIsMadeUnique) {
  auto* Taken = new vcl::TComponent(&Owner);
  Taken->SetName("Config");
  auto* Taken1 = new vcl::TComponent(&Owner);
  Taken1->SetName("Config_1");
  TStreamProbe* Root = NewProbe();
  // Config and Config_1 are already taken under the same owner, so the name read becomes Config_2.
  Read("TPF0"s + Short("TStreamProbe") + Short("Config") + "\0\0"s, *Root);
  EXPECT_EQ(Root->Name(), "Config_2");
  // A stream with an empty name clears the root's name.
  Read("TPF0"s + Short("TStreamProbe") + "\0\0\0"s, *Root);
  EXPECT_EQ(Root->Name(), "");
}

// ---------------------------------------------------------------------------
// Class registry

namespace other {
// A second class with the same name, used to test that registration refuses a clash.
class TStreamProbe : public vcl::TComponent {
  VCL_DECLARE_CLASS(TStreamProbe)
 public:
  using TComponent::TComponent;
};
VCL_DEFINE_CLASS(TStreamProbe, vcl::TComponent)
}  // namespace other

TEST_F(StreamTest, RegistryRefusesASecondClassUnderATakenName) {
  RegisterStreamClass(&TStreamProbe::StaticClass());  // again: nothing happens
  try {
    // A different class under a taken name raises EFilerError. Lookups ignore case, and
    // registering a class also registers its ancestors.
    RegisterStreamClass(&other::TStreamProbe::StaticClass());
    FAIL() << "no error";
  } catch (const vcl::EFilerError& E) {
    EXPECT_EQ(E.Message(), "A class named TStreamProbe already exists");
  }
  EXPECT_EQ(LookupStreamClass("tstreamprobe"), &TStreamProbe::StaticClass());
  EXPECT_EQ(LookupStreamClass("TExplorerInterfaceNode"), &TExplorerInterfaceNode::StaticClass())
      << "ancestors are registered with a class";
  try {
    LookupStreamClass("TMissing");
    FAIL() << "no error";
  } catch (const vcl::EClassNotFound& E) {
    EXPECT_EQ(E.Message(), "Class TMissing not found");
  }
}

// ---------------------------------------------------------------------------
// Copy

TEST_F(StreamTest, CopyIsAnIndependentEqualTree) {
  TStreamProbe* Source = NewProbe();
  Source->SetText("source");
  TStreamProbe* Child = NewProbe(Source);
  Child->SetNumber(12);
  Child->Lines()->Add("line");
  auto* Separator = new TExplorerSeparatorNode(&Owner);
  Separator->SetParent(Child);

  vcl::TComponent Target(nullptr);
  // The copy has the source's class and the owner given, and it writes the same bytes as the
  // source.
  auto* Copy = CopyComponentAs(*Source, &Target);
  EXPECT_EQ(Copy->ClassType(), Source->ClassType());
  EXPECT_EQ(Copy->Owner(), &Target);
  EXPECT_EQ(Write(*Copy), Write(*Source));
  EXPECT_FALSE(Copy->IsLoading());

  // Changing the source after copying leaves the copy untouched, because its child is a separate
  // object.
  Child->SetNumber(13);
  ASSERT_EQ(Copy->Count(), 1);
  auto* CopiedChild = static_cast<TStreamProbe*>(Copy->Items(0));
  EXPECT_NE(CopiedChild, Child);
  EXPECT_EQ(CopiedChild->Number(), 12);
  EXPECT_EQ(CopiedChild->Items(0)->ClassType(), &TExplorerSeparatorNode::StaticClass());

  // Without a given owner, the copy gets the source's owner.
  TStreamProbe* Same = static_cast<TStreamProbe*>(CopyComponentSameOwner(*Source));
  EXPECT_EQ(Same->Owner(), &Owner);
  delete Copy;
  // Deleting the copy leaves Target owning nothing.
  EXPECT_EQ(Target.ComponentCount(), 0) << "the inner objects go with the copy";
}

TEST_F(StreamTest, CopyTakesTheConstructorsValueForWhatIsNotWritten) {
  auto* Source = new TNamedNode(&Owner);
  Source->SetText("");
  // Source's empty text is not written, so the copy keeps the "Unknown" set by its constructor. A
  // null owner leaves the copy without an owner, and the test deletes it.
  auto* Copy = static_cast<TNamedNode*>(CopyComponent(*Source, nullptr));
  EXPECT_EQ(Copy->Text(), "Unknown");
  EXPECT_EQ(Copy->Owner(), nullptr);
  delete Copy;
}

TEST_F(StreamTest, FailedCopyLeavesNothingBehind) {
  auto* Source = new TPickyNode(&Owner);
  NewProbe(Source);
  vcl::TComponent Target(nullptr);
  // The picky node refuses its child while loading, so the copy throws that node's EInvalidOp and
  // nothing it built stays under Target.
  EXPECT_THROW(CopyComponent(*Source, &Target), vcl::EInvalidOp);
  EXPECT_EQ(Target.ComponentCount(), 0);
}

}  // namespace
