/*
 * Implements the base string-list operations on top of Get, Put, GetObject, PutObject, Insert,
 * Delete, Clear and Count, and a vector-backed TStringList that supplies them with sorting,
 * duplicate handling and ownership of attached objects. Name=value lookup, line text and comma
 * text are all parsed or built through those primitives. Multi-step changes are bracketed by
 * BeginUpdate/EndUpdate, usually through the scoped TStringsUpdate, so the list's OnChanging and
 * OnChange fire once per batch instead of once per item.
 */
#include <algorithm>

#include "platform/vcl/classes.h"

namespace vcl {

namespace {
constexpr const char* SDuplicateString = "String list does not allow duplicates";
constexpr const char* SSortedListError = "Operation not allowed on sorted string list";
}  // namespace

VCL_DEFINE_CLASS(TStrings, TPersistent)

int TStrings::Add(const std::string& S) {
  // The new row's index is the count before insertion, e.g. 3 for a list of three.
  int I = Count();
  Insert(I, S);
  return I;
}

// Uses the index Add returns rather than Count()-1, so an Add that places the string elsewhere
// still attaches the object to that row.
int TStrings::AddObject(const std::string& S, TObject* Object) {
  int I = Add(S);
  PutObject(I, Object);
  return I;
}

void TStrings::InsertObject(int Index, const std::string& S, TObject* Object) {
  Insert(Index, S);
  PutObject(Index, Object);
}

void TStrings::AddStrings(const TStrings& Other) {
  // One update bracket around the loop, so copying N rows gives one Changing/Changed pair instead
  // of N.
  TStringsUpdate Update(*this);
  for (int I = 0; I < Other.Count(); ++I) AddObject(Other.Get(I), Other.GetObject(I));
}

// Matches case-insensitively through SameText; the first match wins and -1 means absent.
int TStrings::IndexOf(std::string_view S) const {
  for (int I = 0; I < Count(); ++I)
    if (SameText(Get(I), S)) return I;
  return -1;
}

int TStrings::IndexOfObject(const TObject* Object) const {
  for (int I = 0; I < Count(); ++I)
    if (GetObject(I) == Object) return I;
  return -1;
}

// Copies the row out, removes it, then reinserts it at To, which indexes the list as it is after
// the removal.
void TStrings::Move(int From, int To) {
  if (From == To) return;
  TStringsUpdate Update(*this);
  std::string S = Get(From);
  TObject* O = GetObject(From);
  Delete(From);
  InsertObject(To, S, O);
}

void TStrings::Exchange(int A, int B) {
  TStringsUpdate Update(*this);
  std::string SA = Get(A);
  TObject* OA = GetObject(A);
  Put(A, Get(B));
  PutObject(A, GetObject(B));
  Put(B, SA);
  PutObject(B, OA);
}

// Compares strings only, case-sensitively and in order; attached objects are ignored.
bool TStrings::Equals(const TStrings& Other) const {
  if (Count() != Other.Count()) return false;
  for (int I = 0; I < Count(); ++I)
    if (Get(I) != Other.Get(I)) return false;
  return true;
}

// The name is the text before the first '=', so "a=b=c" has name "a" and value "b=c"; a line
// without '=' has neither.
std::string TStrings::Names(int Index) const {
  std::string S = Get(Index);
  size_t P = S.find('=');
  return P == std::string::npos ? std::string() : S.substr(0, P);
}

std::string TStrings::ValueFromIndex(int Index) const {
  std::string S = Get(Index);
  size_t P = S.find('=');
  return P == std::string::npos ? std::string() : S.substr(P + 1);
}

// Lines without '=' are skipped, and names match case-insensitively.
int TStrings::IndexOfName(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I) {
    std::string S = Get(I);
    size_t P = S.find('=');
    if (P != std::string::npos && SameText(std::string_view(S).substr(0, P), Name)) return I;
  }
  return -1;
}

std::string TStrings::Values(std::string_view Name) const {
  int I = IndexOfName(Name);
  return I < 0 ? std::string() : ValueFromIndex(I);
}

// An empty Value deletes the pair instead of storing "Name="; otherwise an existing line is
// replaced in place or a new one is appended.
void TStrings::SetValue(std::string_view Name, const std::string& Value) {
  int I = IndexOfName(Name);
  if (Value.empty()) {
    if (I >= 0) Delete(I);
    return;
  }
  std::string Line = std::string(Name) + "=" + Value;
  if (I < 0)
    Add(Line);
  else
    Put(I, Line);
}

// Every line gets a trailing '\n', the last included: "a","b" gives "a\nb\n", and an empty list
// gives "".
std::string TStrings::Text() const {
  std::string R;
  for (int I = 0; I < Count(); ++I) {
    R += Get(I);
    R += '\n';
  }
  return R;
}

// Accepts "\n", "\r\n" and a lone "\r" as line ends, and a final terminator adds no empty line:
// "a\r\nb\n" gives "a","b", while "a\n\nb" keeps an empty middle line.
void TStrings::SetText(std::string_view Text) {
  TStringsUpdate Update(*this);
  Clear();
  size_t I = 0;
  while (I < Text.size()) {
    size_t J = I;
    while (J < Text.size() && Text[J] != '\n' && Text[J] != '\r') ++J;
    Add(std::string(Text.substr(I, J - I)));
    if (J < Text.size() && Text[J] == '\r') ++J;
    if (J < Text.size() && Text[J] == '\n') ++J;
    I = J;
  }
}

// Quotes items that are empty or contain a space, comma, quote or tab, doubling inner quotes: "a",
// "b c", "" becomes a,"b c","".
std::string TStrings::CommaText() const {
  std::string R;
  for (int I = 0; I < Count(); ++I) {
    std::string S = Get(I);
    if (I > 0) R += ',';
    bool Quote = S.empty() || S.find_first_of(" ,\"\t") != std::string::npos;
    if (!Quote) {
      R += S;
      continue;
    }
    R += '"';
    for (char C : S) {
      if (C == '"') R += '"';
      R += C;
    }
    R += '"';
  }
  return R;
}

// Outside quotes, blanks end an item just as commas do: a b,"c ""d""" yields a, b and c "d". Two
// commas in a row give an empty item.
void TStrings::SetCommaText(std::string_view Text) {
  TStringsUpdate Update(*this);
  Clear();
  size_t I = 0;
  auto SkipBlanks = [&] {
    while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t')) ++I;
  };
  SkipBlanks();
  while (I < Text.size()) {
    std::string Item;
    if (Text[I] == '"') {
      ++I;
      while (I < Text.size()) {
        if (Text[I] == '"') {
          if (I + 1 < Text.size() && Text[I + 1] == '"') {
            Item += '"';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        Item += Text[I++];
      }
    } else {
      while (I < Text.size() && Text[I] != ',' && Text[I] != ' ' && Text[I] != '\t')
        Item += Text[I++];
    }
    Add(Item);
    SkipBlanks();
    if (I < Text.size() && Text[I] == ',') {
      ++I;
      SkipBlanks();
      // A trailing comma adds a final empty item, so "a," yields two items.
      if (I == Text.size()) Add("");
    }
  }
}

std::vector<std::string> TStrings::ToVector() const {
  std::vector<std::string> R;
  R.reserve(Count());
  for (int I = 0; I < Count(); ++I) R.push_back(Get(I));
  return R;
}

void TStrings::BeginUpdate() {
  // The state change is announced while the count is still 0, so that the
  // list's Changing notification fires once for the whole bracket.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

// Extra EndUpdate calls at count 0 are ignored; Changed fires only when the outermost bracket
// closes.
void TStrings::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0) SetUpdateState(false);
}

// When no new exception is in flight, an error from EndUpdate (for example from an OnChange
// handler) propagates; during unwinding it is swallowed so a second exception cannot terminate the
// program.
TStringsUpdate::~TStringsUpdate() noexcept(false) {
  if (std::uncaught_exceptions() == FUncaught) {
    FStrings.EndUpdate();
    return;
  }
  try {
    FStrings.EndUpdate();
  } catch (...) {
    // Unwinding already: the error in flight is the one reported.
  }
}

void TStrings::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TStrings*>(&Source)) {
    // Assigning a list to itself returns early, because Clear would otherwise empty the source
    // before it is copied.
    if (S == this) return;
    TStringsUpdate Update(*this);
    Clear();
    AddStrings(*S);
    return;
  }
  TPersistent::Assign(Source);
}

TObject* TStrings::ExtraProperty(std::string_view Name) {
  return SameTextAscii(Name, "Strings") ? this : nullptr;
}

// ---------------------------------------------------------------------------

VCL_DEFINE_CLASS(TStringList, TStrings)

TStringList::~TStringList() {
  OnChange = nullptr;
  OnChanging = nullptr;
  // With FOwnsObjects set the list deletes every attached object; the strings go with the vector.
  if (FOwnsObjects)
    for (TItem& It : FList) delete It.Object;
}

void TStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
}

std::string TStringList::Get(int Index) const {
  CheckIndex(Index);
  return FList[Index].S;
}

void TStringList::Put(int Index, const std::string& S) {
  // Replacing a string on a sorted list is refused, because the new text could break the order
  // that Find relies on.
  if (FSorted) throw EListError(SSortedListError);
  CheckIndex(Index);
  Changing();
  FList[Index].S = S;
  Changed();
}

TObject* TStringList::GetObject(int Index) const {
  CheckIndex(Index);
  return FList[Index].Object;
}

void TStringList::PutObject(int Index, TObject* Object) {
  CheckIndex(Index);
  Changing();
  // Reattaching the same pointer does not free it; any other replacement frees the previous owned
  // object.
  if (FOwnsObjects && FList[Index].Object != Object) delete FList[Index].Object;
  FList[Index].Object = Object;
  Changed();
}

void TStringList::InsertItem(int Index, const std::string& S, TObject* Object) {
  Changing();
  FList.insert(FList.begin() + Index, TItem{S, Object});
  Changed();
}

void TStringList::Insert(int Index, const std::string& S) {
  if (FSorted) throw EListError(SSortedListError);
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  InsertItem(Index, S, nullptr);
}

int TStringList::Add(const std::string& S) {
  if (!FSorted) {
    int I = Count();
    InsertItem(I, S, nullptr);
    return I;
  }
  int I;
  // Find yields the insertion position: dupIgnore returns the existing row's index without
  // inserting, dupError throws, and dupAccept inserts at that position.
  if (Find(S, I)) {
    switch (FDuplicates) {
      case TDuplicates::dupIgnore:
        return I;
      case TDuplicates::dupError:
        throw EListError(SDuplicateString);
      case TDuplicates::dupAccept:
        break;
    }
  }
  InsertItem(I, S, nullptr);
  return I;
}

void TStringList::Delete(int Index) {
  CheckIndex(Index);
  Changing();
  TObject* O = FList[Index].Object;
  // The row leaves the vector before its owned object is deleted, and Changed fires after both.
  FList.erase(FList.begin() + Index);
  if (FOwnsObjects) delete O;
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list sends no notifications; otherwise the swap empties FList before the
  // owned objects are deleted.
  if (FList.empty()) return;
  Changing();
  std::vector<TItem> Old;
  Old.swap(FList);
  if (FOwnsObjects)
    for (TItem& It : Old) delete It.Object;
  Changed();
}

void TStringList::Exchange(int A, int B) {
  CheckIndex(A);
  CheckIndex(B);
  Changing();
  std::swap(FList[A], FList[B]);
  Changed();
}

int TStringList::CompareStrings(std::string_view A, std::string_view B) const {
  // Case-sensitive order is byte order, normalized to -1, 0 or 1; otherwise CompareText decides.
  if (FCaseSensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return CompareText(A, B);
}

int TStringList::IndexOf(std::string_view S) const {
  if (FSorted) {
    int I;
    return Find(S, I) ? I : -1;
  }
  for (int I = 0; I < Count(); ++I)
    if (CompareStrings(FList[I].S, S) == 0) return I;
  return -1;
}

// Binary search whose Index is the first position not below S. For a,c,e and "d": M=1 gives L=2,
// M=2 gives H=1, so Index=2. Unless duplicates are accepted, a hit stops the search at that row;
// with dupAccept it keeps narrowing left to the first equal row.
bool TStringList::Find(std::string_view S, int& Index) const {
  int L = 0, H = Count() - 1;
  bool Found = false;
  while (L <= H) {
    int M = (L + H) / 2;
    int C = CompareStrings(FList[M].S, S);
    if (C < 0) {
      L = M + 1;
    } else {
      H = M - 1;
      if (C == 0) {
        Found = true;
        if (FDuplicates != TDuplicates::dupAccept) L = M;
      }
    }
  }
  Index = L;
  return Found;
}

void TStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Turning sorting on sorts first; turning it off keeps the current order.
  if (Value) Sort();
  FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  FCaseSensitive = Value;
  // A sorted list is re-sorted because the order depends on case sensitivity.
  if (FSorted) Sort();
}

void TStringList::Sort() {
  CustomSort([](TStringList& L, int A, int B) { return L.CompareStrings(L.FList[A].S, L.FList[B].S); });
}

void TStringList::CustomSort(const std::function<int(TStringList&, int, int)>& Compare) {
  // Lists of 0 or 1 rows return without notifications. stable_sort keeps equal rows in their
  // existing relative order.
  if (FList.size() < 2) return;
  Changing();
  // Sort an index permutation so that Compare sees positions in the current list.
  std::vector<int> Order(FList.size());
  for (size_t I = 0; I < Order.size(); ++I) Order[I] = static_cast<int>(I);
  std::stable_sort(Order.begin(), Order.end(),
                   [&](int A, int B) { return Compare(*this, A, B) < 0; });
  std::vector<TItem> Sorted;
  Sorted.reserve(FList.size());
  // FList is read in place by Compare throughout the sort and is only moved from afterwards.
  for (int I : Order) Sorted.push_back(std::move(FList[I]));
  FList = std::move(Sorted);
  Changed();
}

// BeginUpdate calls this while the count is still 0 and EndUpdate after it reaches 0, so Changing
// and Changed pass their UpdateCount() == 0 check only at the edges of the bracket.
void TStringList::SetUpdateState(bool Updating) {
  if (Updating)
    Changing();
  else
    Changed();
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

}  // namespace vcl
