// The form-stream filer: published and defined properties written and read
// back, the ancestor rule, the byte layout and the refusal of damaged
// streams.
#include "classlib/filer.h"

#include <gtest/gtest.h>

#include <string>

#include "classlib/component.h"
#include "classlib/stored_defs.h"

namespace classlib {
namespace {

// A component with one property of every kind, a defined property and a
// binary one.
class Gadget : public TComponent {
 public:
  using TComponent::TComponent;
  // The writer puts this name into the stream and the reader compares it with the target's own, so
  // a stream for another class is refused.
  std::string ClassName() const override { return "TGadget"; }

  bool flag = false;
  // Matches the default given for Count in GetPublishedProperties. The two must agree, or an
  // untouched gadget would either write Count needlessly or lose it.
  std::int64_t count = 7;
  std::string title;
  // An index into the names listed for Colour; the stream holds the name, not the number.
  int colour = 0;           // enum: clRed, clGreen, clBlue
  // Bit i stands for the i-th name listed for Styles, so 5 is stBold with stUnderline.
  std::uint32_t styles = 0; // set: stBold, stItalic, stUnderline
  TComponent* partner = nullptr;
  TMethod<void(Gadget&, int)> OnPing;
  TParams params;
  // Being optional keeps "no data" apart from "data of length zero"; just the first is left out of
  // the stream.
  std::optional<std::string> blob;
  // Recorded by the setter of Count, so it tells something only after reading a stream that
  // contains Count.
  bool readDuringLoading = false;
  int loadedCalls = 0;

  void GetPublishedProperties(TPropertyList& list) override {
    TComponent::GetPublishedProperties(list);
    list.Boolean("Flag", [this] { return flag; }, [this](bool v) { flag = v; }, false);
    list.Integer("Count", [this] { return count; }, [this](std::int64_t v) {
      readDuringLoading = HasState(csReading);
      count = v;
    }, 7);
    list.String("Title", [this] { return title; }, [this](const std::string& v) { title = v; });
    list.Enum("Colour", {"clRed", "clGreen", "clBlue"}, [this] { return colour; }, [this](int v) { colour = v; }, 0);
    list.Set("Styles", {"stBold", "stItalic", "stUnderline"}, [this] { return styles; },
             [this](std::uint32_t v) { styles = v; }, 0);
    list.Component("Partner", [this] { return partner; }, [this](TComponent* c) { partner = c; });
    list.Event("OnPing", OnPing);
  }
  void DefineProperties(TFiler& filer) override {
    TComponent::DefineProperties(filer);
    // The writer dereferences blob without a check. That is sound because the last argument lets
    // it run only when blob has a value.
    filer.DefineBinaryProperty(
        "Blob", [this](TStream& s) { blob = s.ReadAll(); }, [this](TStream& s) { s.WriteAll(*blob); },
        blob.has_value());
    // The cast gives null when there is no ancestor or it is not a Gadget. Items are then written
    // if there are any; with an ancestor they are written when they differ from its own, even if
    // the list is now empty.
    auto* ancestor = dynamic_cast<Gadget*>(filer.Ancestor());
    filer.DefineProperty(
        "Items", [this](TReader& r) { ReadParams(r, params); }, [this](TWriter& w) { WriteParams(w, params); },
        ancestor != nullptr ? !params.IsEqual(ancestor->params) : params.Count() > 0);
    // Never written; reads collections nested in collections.
    filer.DefineProperty("Tree", [this](TReader& r) { ReadTree(r); }, nullptr, false);
  }
  // Treats each property of each item as another collection and calls itself for it. It has no
  // depth check of its own, so it relies on the reader to stop a stream that nests too far.
  void ReadTree(TReader& r) {
    r.ReadCollection([this](TReader& item) {
      std::string name;
      while (item.NextPropertyName(name)) ReadTree(item);
    });
  }

 protected:
  // Counts the calls, so the tests can show that a good read ends with exactly one and a failed
  // read with none.
  void Loaded() override {
    TComponent::Loaded();
    ++loadedCalls;
  }
};

TEST(FilerTest, EveryKindOfPropertyComesBackEqual) {
  TComponent form(nullptr);
  // The form owns the components created with it and destroys them, so the raw pointers here need
  // no delete.
  auto* other = new TComponent(&form);
  other->SetName("Other");
  auto* g = new Gadget(&form);
  g->SetName("Gadget1");
  g->flag = true;
  g->count = -1234567890123;
  // The text has 15 bytes, so a length of 16 takes in the literal's closing nul too. The title
  // thus has a nul inside and one at the end, and both must survive.
  g->title = std::string("with\0nul and \xD6\xD0", 16);
  g->colour = 2;
  g->styles = 5;
  g->partner = other;
  g->OnPing.Assign("FormPing", [](Gadget&, int) {});
  g->blob = std::string("\x00\x01\xFF", 3);
  g->params.CreateParam(ftInteger, "Id").SetAsInteger(42);
  g->params.CreateParam(ftString, "Name").SetAsString("abc");
  // Has a type but was never given a value. "Nothing" below was given null, and the stream must
  // keep these two states apart.
  g->params.CreateParam(ftFloat, "Ratio", ptInputOutput);  // not bound
  g->params.CreateParam(ftDateTime, "At").SetAsDateTime(45000.25);
  g->params.CreateParam(ftCurrency, "Amount").SetAsCurrency(123456);
  g->params.CreateParam(ftBoolean, "Yes").SetAsBoolean(true);
  g->params.CreateParam(ftString, "Nothing").SetValue(Variant::Null());
  const std::string bytes = WriteComponentToString(*g);

  int pinged = 0;
  TMethodTable methods;
  // An event is stored as a method name, and this table turns the name back into code. The
  // function is a different one from that assigned to g, so the count shows that the lookup was
  // used.
  methods.Add<void(Gadget&, int)>("FormPing", [&pinged](Gadget&, int n) { pinged += n; });
  // Belongs to the same form as "Other", which is where the stored partner name has to be found
  // again.
  auto* back = new Gadget(&form);
  ReadComponentFromString(bytes, *back, &methods);
  EXPECT_EQ(back->Name(), "Gadget1");
  EXPECT_TRUE(back->flag);
  EXPECT_EQ(back->count, -1234567890123);
  EXPECT_EQ(back->title, g->title);
  EXPECT_EQ(back->colour, 2);
  EXPECT_EQ(back->styles, 5u);
  EXPECT_EQ(back->partner, other);
  ASSERT_TRUE(static_cast<bool>(back->OnPing));
  EXPECT_EQ(back->OnPing.Name(), "FormPing");
  back->OnPing(*back, 3);
  EXPECT_EQ(pinged, 3);
  ASSERT_TRUE(back->blob.has_value());
  EXPECT_EQ(*back->blob, *g->blob);
  EXPECT_TRUE(back->params.IsEqual(g->params));
  EXPECT_FALSE(back->params.ParamByName("Ratio").Bound());
  EXPECT_TRUE(back->params.ParamByName("Nothing").Bound());
  // The setter of Count saw csReading, yet the loading state is gone once the read has returned.
  EXPECT_TRUE(back->readDuringLoading);
  EXPECT_EQ(back->loadedCalls, 1);
  EXPECT_FALSE(back->HasState(csLoading));
  // Writing what was read gives the same bytes.
  EXPECT_EQ(WriteComponentToString(*back), bytes);
}

TEST(FilerTest, DefaultsUnnamedHandlersAndAbsentDataAreNotWritten) {
  Gadget g(nullptr);
  g.OnPing = [](Gadget&, int) {};  // assigned in code: no name, not stored
  const std::string bytes = WriteComponentToString(g);
  // Signature, class "TGadget", empty name, the end of the list.
  EXPECT_EQ(bytes, std::string("KFS1\x07\0\0\0TGadget\0\0\0\0\0\0\0\0", 4 + 4 + 7 + 4 + 4));
}

TEST(FilerTest, TheLayoutIsPinned) {
  Gadget g(nullptr);
  g.flag = true;
  g.count = 258;
  g.colour = 1;
  g.styles = 2;
  const std::string bytes = WriteComponentToString(g);
  std::string expected("KFS1", 4);
  // Lengths and counts are four bytes, lowest byte first, so the expected bytes do not depend on
  // the machine's byte order.
  auto u32 = [&expected](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) expected += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  auto text = [&](const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    expected += s;
  };
  text("TGadget");
  text("");
  text("Flag");
  expected += '\x03';
  text("Count");
  expected += '\x04';
  // An integer takes eight bytes, lowest first: 258 is 1 * 256 + 2, hence 02 01 and six zeros.
  expected += std::string("\x02\x01\0\0\0\0\0\0", 8);
  text("Colour");
  expected += '\x09';
  // Colour 1 is written as its name.
  text("clGreen");
  text("Styles");
  expected += '\x0A';
  // A set is a count followed by that many names. Styles 2 has bit 1 alone, so one name, stItalic,
  // follows.
  u32(1);
  text("stItalic");
  // A name of length zero ends the property list.
  u32(0);
  EXPECT_EQ(bytes, expected);
}

TEST(FilerTest, AnAncestorWithTheSameValuesLeavesThemOut) {
  Gadget ancestor(nullptr);
  Gadget g(nullptr);
  // Both gadgets get the same values, none of them a default, so whatever is left out below is
  // left out because of the ancestor.
  for (Gadget* x : {&ancestor, &g}) {
    x->count = 99;
    x->title = "same";
    x->params.CreateParam(ftInteger, "Id").SetAsInteger(1);
  }
  const std::string alone = WriteComponentToString(g);
  const std::string against = WriteComponentToString(g, &ancestor);
  EXPECT_NE(alone.find("Items"), std::string::npos);
  EXPECT_NE(alone.find("Count"), std::string::npos);
  EXPECT_EQ(against.find("Items"), std::string::npos);
  EXPECT_EQ(against.find("Count"), std::string::npos);
  EXPECT_EQ(against.find("Title"), std::string::npos);

  // A value back at its default but different from the ancestor's is kept.
  g.count = 7;
  g.params.ParamByName("Id").SetAsInteger(2);
  const std::string changed = WriteComponentToString(g, &ancestor);
  EXPECT_NE(changed.find("Count"), std::string::npos);
  EXPECT_NE(changed.find("Items"), std::string::npos);
  Gadget back(nullptr);
  ReadComponentFromString(changed, back);
  EXPECT_EQ(back.count, 7);
  EXPECT_EQ(back.params.ParamByName("Id").Value().AsInt(), 2);
}

// Reads into a fresh gadget and returns the error text, or an empty text if the read succeeds. For
// each refused stream it also checks that the loading state was cleared and Loaded was not called.
// Exceptions other than EReadError escape and fail the test.
std::string ReadError(const std::string& bytes, const TMethodTable* methods = nullptr) {
  TComponent form(nullptr);
  auto* g = new Gadget(&form);
  try {
    ReadComponentFromString(bytes, *g, methods);
  } catch (const EReadError& e) {
    EXPECT_FALSE(g->HasState(csLoading));
    EXPECT_EQ(g->loadedCalls, 0);
    return e.Message();
  }
  return "";
}

// A valid stream with a boolean, an integer, a string, a set, binary data and a collection, used
// as the starting point for the damage tests.
std::string Full() {
  TComponent form(nullptr);
  auto* g = new Gadget(&form);
  g->flag = true;
  g->count = 1;
  g->title = "title";
  g->styles = 3;
  g->blob = "bytes";
  g->params.CreateParam(ftString, "P").SetAsString("v");
  return WriteComponentToString(*g);
}

TEST(FilerTest, DamagedStreamsAreRefusedWithAClearError) {
  const std::string good = Full();
  std::string wrongClass = good;
  // Four bytes of signature and four of length put the class name at byte 8, so byte 10 is its
  // third letter.
  wrongClass[10] = 'X';  // "TGXdget"
  std::string unknownTag = good;
  const std::size_t flag = good.find("Flag");
  // The value tag comes straight after the four letters of the name, so it sits at flag + 4.
  unknownTag[flag + 4] = '\x7F';
  std::string hugeLength = good;
  // Byte 7 is the highest byte of the class name's length. The 7 becomes 0x7F000007, which is the
  // 2130706439 in the expected message.
  hugeLength[4 + 3] = '\x7F';  // class name length ~2 GB
  std::string wrongKind = good;
  // 4 is the tag of an integer, as the layout test shows, so the tag itself is known but does not
  // suit a boolean property.
  wrongKind[flag + 4] = '\x04';  // Flag as an integer

  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "Invalid form stream: the stream is too short for a form stream"},
      {"signature", "KFS2" + good.substr(4), "Invalid form stream: wrong signature"},
      {"class", wrongClass, "Invalid form stream: it holds a TGXdget, not a TGadget"},
      {"tag", unknownTag, "Invalid form stream: unknown value tag 127 at byte"},
      {"length", hugeLength, "Invalid form stream: a length of 2130706439 bytes at byte 4 runs past the end"},
      {"kind", wrongKind, "Invalid form stream: property Flag of TGadget holds an integer, not a boolean"},
      {"truncated", good.substr(0, good.size() - 1), "Invalid form stream: the stream ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = ReadError(c.bytes);
    // Matches the start of the message only, since some messages go on with a position.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
}

TEST(FilerTest, UnknownNamesAndMissingMethodsAreRefused) {
  Gadget g(nullptr);
  g.OnPing.Assign("Missing", [](Gadget&, int) {});
  const std::string withEvent = WriteComponentToString(g);
  EXPECT_EQ(ReadError(withEvent), "Invalid form stream: OnPing names the method 'Missing', which is not there");
  TMethodTable wrongSignature;
  // The name is found but its signature differs from that of OnPing. This is reported as a missing
  // method, so a handler is never bound to the wrong arguments.
  wrongSignature.Add<void(Gadget&)>("Missing", [](Gadget&) {});
  EXPECT_EQ(ReadError(withEvent, &wrongSignature),
            "Invalid form stream: OnPing names the method 'Missing', which is not there");

  std::string unknown = withEvent;
  // The new name is as long as the old one, so the stored length stays right and the name itself
  // is what gets refused.
  unknown.replace(unknown.find("OnPing"), 6, "OnPong");
  EXPECT_EQ(ReadError(unknown), "Invalid form stream: TGadget has no property 'OnPong'");

  TComponent form(nullptr);
  auto* other = new TComponent(&form);
  other->SetName("Gone");
  auto* writer = new Gadget(&form);
  writer->partner = other;
  const std::string withPartner = WriteComponentToString(*writer);
  // Has no owner, so there is no form in which to look up "Gone".
  Gadget lonely(nullptr);
  try {
    ReadComponentFromString(withPartner, lonely);
    // Without this the test would pass quietly if the read succeeded.
    ADD_FAILURE() << "read a reference to a missing component";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Invalid form stream: Partner names the component 'Gone', which does not exist");
  }
}

// Every prefix and every single-byte change of a good stream either reads
// or fails with EReadError: never a crash, a hang or another exception.
TEST(FilerTest, EveryTruncationAndByteChangeFailsCleanly) {
  const std::string good = Full();
  TMethodTable methods;
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // A proper prefix must always be refused, because the marker that ends the property list is
    // cut short or absent.
    EXPECT_NE(ReadError(good.substr(0, n), &methods), "");
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // In byte arithmetic these add one, flip the top bit and subtract one, since adding 0xFF wraps
    // round.
    for (int delta : {1, 0x80, 0xFF}) {
      std::string bad = good;
      bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) + delta);
      TComponent form(nullptr);
      auto* g = new Gadget(&form);
      try {
        ReadComponentFromString(bad, *g, &methods);
      } catch (const EReadError&) {
      }
    }
  }
}

TEST(FilerTest, CollectionsNestOnlySoDeep) {
  std::string bytes("KFS1", 4);
  auto text = [&bytes](const std::string& s) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(s.size() >> (8 * i) & 0xFF);
    bytes += s;
  };
  text("TGadget");
  text("");
  text("Tree");
  // Opens collections without closing them: the collection tag, an item marker, then a property
  // name whose value is the next collection.
  auto nest = [&](int depth) {
    for (int i = 0; i < depth; ++i) {
      bytes += '\x0C';
      bytes += '\x01';
      text("Sub");
    }
  };
  const std::size_t head = bytes.size();
  // The stream also ends early, so getting the depth message shows that the limit is applied
  // before the reader goes all the way down.
  nest(40);
  EXPECT_EQ(ReadError(bytes), "Invalid form stream: collections nest deeper than 16");

  // Sixteen levels, each closed again, read.
  bytes.resize(head);
  // This is the outermost collection, the value of Tree. The loop starts at 1 because this one
  // already counts towards the limit.
  bytes += std::string("\x0C\x01", 2);
  for (int i = 1; i < kMaxCollectionDepth; ++i) {
    text("Sub");
    bytes += std::string("\x0C\x01", 2);
  }
  // Closes from the inside out; each level needs its item ended before its collection.
  for (int i = 0; i < kMaxCollectionDepth; ++i) {
    text("");              // end of the item's properties
    bytes += '\x00';      // end of the collection
  }
  text("");  // end of the component's properties
  EXPECT_EQ(ReadError(bytes), "");
}

}  // namespace
}  // namespace classlib
