/*
 * Turns one component's properties into a tagged byte stream and back. Writing runs from
 * WriteComponent through the header and the published list, which TPropertyList holds as closures
 * over the component's getters and setters, to the component's own DefineProperties. Reading
 * checks the header, then looks up each stored name: a published one goes to its setter or item
 * reader, and an unlisted one makes DefineProperties run with wanted_ naming the property sought.
 * Properties carry no length of their own, so both sides must agree on exactly where each value
 * ends. Readers signal bad input by throwing, and ReadComponent then takes the component out of
 * its loading state.
 */
#include "classlib/filer.h"

#include <bit>
#include <cstring>

#include "classlib/component.h"

namespace classlib {
namespace {

// These numbers are part of the stored format, so changing one makes existing streams unreadable.
// A boolean has a tag for each value and needs no payload.
enum Tag : std::uint8_t {
  kEndTag = 0x00, kNullTag = 0x01, kFalseTag = 0x02, kTrueTag = 0x03, kIntTag = 0x04, kFloatTag = 0x05,
  kCurrencyTag = 0x06, kDateTag = 0x07, kStringTag = 0x08, kIdentTag = 0x09, kSetTag = 0x0A,
  kBinaryTag = 0x0B, kCollectionTag = 0x0C, kEmptyTag = 0x0D,
};
// Has the same value as kNullTag; position tells them apart. ReadCollection reads a mark only
// where an item or the end may stand, while ReadValue reads a tag only where a value starts.
constexpr std::uint8_t kItemMark = 0x01;

// The texts carry their article so that they fit straight into messages such as "holds a string,
// not a boolean".
const char* TypeName(TFilerValue::Type t) {
  switch (t) {
    case TFilerValue::Type::Empty: return "an empty value";
    case TFilerValue::Type::Null: return "a null";
    case TFilerValue::Type::Boolean: return "a boolean";
    case TFilerValue::Type::Integer: return "an integer";
    case TFilerValue::Type::Float: return "a float";
    case TFilerValue::Type::Currency: return "a currency value";
    case TFilerValue::Type::Date: return "a date";
    case TFilerValue::Type::String: return "a string";
    case TFilerValue::Type::Ident: return "an identifier";
    case TFilerValue::Type::Set: return "a set";
    case TFilerValue::Type::Binary: return "binary data";
  }
  return "a value";
}

// The serialized items of a collection property, for the comparison with
// the ancestor's.
std::string CollectionBytes(const TPropertyList::Property& p) {
  TMemoryStream s;
  TWriter w(s);
  p.writeItems(w);
  return s.Bytes();
}

}  // namespace

// ---- Values -------------------------------------------------------------------------------

TFilerValue TFilerValue::Bool(bool b) {
  TFilerValue v;
  v.type = Type::Boolean;
  v.boolean = b;
  return v;
}
TFilerValue TFilerValue::Int(std::int64_t i) {
  TFilerValue v;
  v.type = Type::Integer;
  v.integer = i;
  return v;
}
TFilerValue TFilerValue::Str(std::string s) {
  TFilerValue v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}
TFilerValue TFilerValue::Ident(std::string s) {
  TFilerValue v;
  v.type = Type::Ident;
  v.text = std::move(s);
  return v;
}
TFilerValue TFilerValue::SetOf(std::vector<std::string> names) {
  TFilerValue v;
  v.type = Type::Set;
  v.elements = std::move(names);
  return v;
}
TFilerValue TFilerValue::Bytes(std::string bytes) {
  TFilerValue v;
  v.type = Type::Binary;
  v.text = std::move(bytes);
  return v;
}

// Currency keeps its scaled integer and is not turned into a double, so no rounding enters: 1.5 is
// held as 15000.
TFilerValue TFilerValue::FromVariant(const Variant& v) {
  TFilerValue out;
  switch (v.kind()) {
    case Variant::Kind::kEmpty: out.type = Type::Empty; break;
    case Variant::Kind::kNull: out.type = Type::Null; break;
    case Variant::Kind::kBoolean: return Bool(v.AsBool());
    case Variant::Kind::kInteger: return Int(v.AsInt());
    case Variant::Kind::kDouble:
      out.type = Type::Float;
      out.number = v.AsDouble();
      break;
    case Variant::Kind::kCurrency:
      out.type = Type::Currency;
      out.integer = v.AsCurrencyScaled();
      break;
    case Variant::Kind::kDate:
      out.type = Type::Date;
      out.number = v.AsDate();
      break;
    case Variant::Kind::kString: return Str(v.AsString());
  }
  return out;
}

// Inverse of FromVariant. Identifiers, sets and binary data have no variant kind here and end in
// the exception, which is how ReadVariant refuses them.
Variant TFilerValue::ToVariant() const {
  switch (type) {
    case Type::Empty: return Variant();
    case Type::Null: return Variant::Null();
    case Type::Boolean: return Variant::FromBool(boolean);
    case Type::Integer: return Variant::FromInt(integer);
    case Type::Float: return Variant::FromDouble(number);
    case Type::Currency: return Variant::FromCurrency(integer);
    case Type::Date: return Variant::FromDate(number);
    case Type::String: return Variant::FromString(text);
    default: break;
  }
  throw EReadError(std::string("Invalid form stream: ") + TypeName(type) + " is not a variant value");
}

// Decides whether WriteProperties leaves a value out, so it must only call values equal when
// dropping one loses nothing. Only the field that belongs to the type is compared.
bool TFilerValue::operator==(const TFilerValue& o) const {
  if (type != o.type) return false;
  switch (type) {
    case Type::Empty:
    case Type::Null: return true;
    case Type::Boolean: return boolean == o.boolean;
    case Type::Integer:
    case Type::Currency: return integer == o.integer;
    case Type::Float:
    // Compares bits, not numbers. A NaN equals the same NaN and can be left out, while 0.0 and
    // -0.0 count as different, so a changed sign is still written.
    case Type::Date: return std::bit_cast<std::uint64_t>(number) == std::bit_cast<std::uint64_t>(o.number);
    case Type::String:
    case Type::Ident:
    case Type::Binary: return text == o.text;
    // Order matters in this comparison; TPropertyList::Set builds its lists in bit order, so equal
    // bit sets give equal lists.
    case Type::Set: return elements == o.elements;
  }
  return false;
}

// ---- Published property lists ---------------------------------------------------------------

void TPropertyList::Boolean(const std::string& name, std::function<bool()> get, std::function<void(bool)> set,
                            bool defaultValue, Predicate stored) {
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::Boolean;
  p.get = [get] { return TFilerValue::Bool(get()); };
  p.set = [set](TReader&, const TFilerValue& v) { set(v.boolean); };
  p.defaultValue = TFilerValue::Bool(defaultValue);
  p.stored = std::move(stored);
  items_.push_back(std::move(p));
}

void TPropertyList::Integer(const std::string& name, std::function<std::int64_t()> get,
                            std::function<void(std::int64_t)> set, std::optional<std::int64_t> defaultValue,
                            Predicate stored) {
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::Integer;
  p.get = [get] { return TFilerValue::Int(get()); };
  p.set = [set](TReader&, const TFilerValue& v) { set(v.integer); };
  // Without a default the property has nothing to be compared with but an ancestor, so a stored
  // integer is written even when it is 0.
  if (defaultValue) p.defaultValue = TFilerValue::Int(*defaultValue);
  p.stored = std::move(stored);
  items_.push_back(std::move(p));
}

void TPropertyList::String(const std::string& name, std::function<std::string()> get,
                           std::function<void(const std::string&)> set, Predicate stored,
                           std::string defaultValue) {
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::String;
  p.get = [get] { return TFilerValue::Str(get()); };
  p.set = [set](TReader&, const TFilerValue& v) { set(v.text); };
  p.defaultValue = TFilerValue::Str(std::move(defaultValue));
  p.stored = std::move(stored);
  items_.push_back(std::move(p));
}

// Storing the name and not the ordinal lets the enumeration be reordered without changing what old
// streams mean. With names {left, center, right}, the value 2 is stored as "right" and comes back
// as 2 through the search in the setter.
void TPropertyList::Enum(const std::string& name, std::vector<std::string> names, std::function<int()> get,
                         std::function<void(int)> set, int defaultValue) {
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::Ident;
  p.get = [names, get] {
    const int v = get();
    if (v < 0 || v >= static_cast<int>(names.size())) return TFilerValue::Int(v);
    return TFilerValue::Ident(names[static_cast<std::size_t>(v)]);
  };
  p.set = [names, set, name](TReader& reader, const TFilerValue& v) {
    // The first match wins, so names should be distinct under SameText.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (SameText(names[i], v.text)) {
        set(static_cast<int>(i));
        return;
      }
    }
    reader.Fail("'" + v.text + "' is not a value of " + name);
  };
  // A default outside the names, such as -1, leaves defaultValue unset, and the property is then
  // written whatever its value unless an ancestor stores the same.
  if (defaultValue >= 0 && defaultValue < static_cast<int>(names.size()))
    p.defaultValue = TFilerValue::Ident(names[static_cast<std::size_t>(defaultValue)]);
  items_.push_back(std::move(p));
}

void TPropertyList::Set(const std::string& name, std::vector<std::string> names,
                        std::function<std::uint32_t()> get, std::function<void(std::uint32_t)> set,
                        std::uint32_t defaultValue) {
  // Serves both the getter and the default, so both lists come out in bit order and can be
  // compared directly. With names {a, b, c}, bits 5 give {a, c}. Bits without a name are not
  // stored.
  auto toNames = [names](std::uint32_t bits) {
    std::vector<std::string> out;
    // The limit of 32 keeps the shift within the width of the mask; shifting a 32-bit value by 32
    // or more is undefined.
    for (std::size_t i = 0; i < names.size() && i < 32; ++i)
      if ((bits >> i & 1u) != 0) out.push_back(names[i]);
    return out;
  };
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::Set;
  p.get = [toNames, get] { return TFilerValue::SetOf(toNames(get())); };
  p.set = [names, set, name](TReader& reader, const TFilerValue& v) {
    // The mask is gathered in full before set runs, so an unknown element leaves the property as
    // it was. Element order does not matter, and a repeated element sets the same bit again.
    std::uint32_t bits = 0;
    for (const std::string& e : v.elements) {
      bool known = false;
      for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
        if (SameText(names[i], e)) {
          bits |= 1u << i;
          known = true;
        }
      }
      if (!known) reader.Fail("'" + e + "' is not an element of " + name);
    }
    set(bits);
  };
  p.defaultValue = TFilerValue::SetOf(toNames(defaultValue));
  items_.push_back(std::move(p));
}

// The getter answers an empty value for a null or unnamed component, and WriteProperties skips
// empty values, so a stored reference has a name to look up.
void TPropertyList::Component(const std::string& name, std::function<TComponent*()> get,
                              std::function<void(TComponent*)> set) {
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::Ident;
  p.get = [get] {
    TComponent* c = get();
    return c != nullptr && !c->Name().empty() ? TFilerValue::Ident(c->Name()) : TFilerValue{};
  };
  p.set = [set, name](TReader& reader, const TFilerValue& v) {
    // The lookup happens at once, so the component referred to must already be among the root's
    // components when this property is read. Without a root each reference is refused. Fail does
    // not return, so set receives a non-null pointer.
    TComponent* found = reader.Root() != nullptr ? reader.Root()->FindComponent(v.text) : nullptr;
    if (found == nullptr) reader.Fail(name + " names the component '" + v.text + "', which does not exist");
    set(found);
  };
  p.defaultValue = TFilerValue{};
  items_.push_back(std::move(p));
}

// Leaves get, set and type unassigned. WriteProperties and ReadProperty must therefore test
// writeItems and readItems before they touch those.
void TPropertyList::Collection(const std::string& name, std::function<void(TWriter&)> writeItems,
                               std::function<void(TReader&)> readItems, Predicate stored) {
  Property p;
  p.name = name;
  p.writeItems = std::move(writeItems);
  p.readItems = std::move(readItems);
  p.stored = std::move(stored);
  items_.push_back(std::move(p));
}

// Returns the first match in list order, or null. The pointer leads into items_ and is valid only
// until another property is added.
const TPropertyList::Property* TPropertyList::Find(const std::string& name) const {
  for (const Property& p : items_)
    if (SameText(p.name, name)) return &p;
  return nullptr;
}

// bind looks the method up, assigns it and answers false when the name is missing. The null test
// comes first because bind receives a reference to the table.
void TPropertyList::BindMethod(TReader& reader, const std::string& property, const std::string& method,
                               const std::function<bool(const TMethodTable&)>& bind) {
  if (reader.Methods() == nullptr || !bind(*reader.Methods()))
    reader.Fail(property + " names the method '" + method + "', which is not there");
}

// ---- Writer ---------------------------------------------------------------------------------

void TWriter::WriteBytes(const void* data, std::size_t size) {
  if (size == 0) return;
  if (stream_.Write(data, static_cast<std::int32_t>(size)) != static_cast<std::int32_t>(size))
    throw Exception("Stream write error");
}

// Shifts the bytes out one by one, so the result does not depend on the machine's byte order:
// 0x12345678 is written as 78 56 34 12.
void TWriter::WriteU32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  WriteBytes(b, 4);
}

// Goes through unsigned so that the shift is plain bit movement; -1 becomes eight bytes of FF. The
// low half comes first, as ReadI64 expects.
void TWriter::WriteI64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  WriteU32(static_cast<std::uint32_t>(u));
  WriteU32(static_cast<std::uint32_t>(u >> 32));
}

void TWriter::WriteText(const std::string& s) {
  WriteU32(static_cast<std::uint32_t>(s.size()));
  WriteBytes(s.data(), s.size());
}

// Writes the tag and exactly the payload that ReadValue takes for it. A change to one case must be
// made in both methods.
void TWriter::WriteValue(const TFilerValue& v) {
  auto tag = [this](std::uint8_t t) { WriteBytes(&t, 1); };
  switch (v.type) {
    case TFilerValue::Type::Empty: tag(kEmptyTag); break;
    case TFilerValue::Type::Null: tag(kNullTag); break;
    case TFilerValue::Type::Boolean: tag(v.boolean ? kTrueTag : kFalseTag); break;
    case TFilerValue::Type::Integer:
      tag(kIntTag);
      WriteI64(v.integer);
      break;
    case TFilerValue::Type::Float:
      tag(kFloatTag);
      // Stores the double's bit pattern, so the value returns exactly, with NaN payloads and the
      // sign of zero intact.
      WriteI64(std::bit_cast<std::int64_t>(v.number));
      break;
    case TFilerValue::Type::Currency:
      tag(kCurrencyTag);
      WriteI64(v.integer);
      break;
    case TFilerValue::Type::Date:
      tag(kDateTag);
      WriteI64(std::bit_cast<std::int64_t>(v.number));
      break;
    case TFilerValue::Type::String:
      tag(kStringTag);
      WriteText(v.text);
      break;
    case TFilerValue::Type::Ident:
      tag(kIdentTag);
      WriteText(v.text);
      break;
    case TFilerValue::Type::Set:
      tag(kSetTag);
      WriteU32(static_cast<std::uint32_t>(v.elements.size()));
      for (const std::string& e : v.elements) WriteText(e);
      break;
    case TFilerValue::Type::Binary:
      tag(kBinaryTag);
      WriteText(v.text);
      break;
  }
}

void TWriter::BeginCollection() {
  const std::uint8_t t = kCollectionTag;
  WriteBytes(&t, 1);
}
void TWriter::BeginItem() { WriteBytes(&kItemMark, 1); }
// An empty name would be written as length 0, which the reader takes for the end of the property
// list; everything after it would then be misread.
void TWriter::WritePropertyName(const std::string& name) {
  if (name.empty()) throw Exception("A stored property needs a name");
  WriteText(name);
}
// A zero length reads back as an empty name, which makes NextPropertyName answer false and ends
// the item's property list.
void TWriter::EndItem() { WriteU32(0); }
void TWriter::EndCollection() {
  const std::uint8_t t = kEndTag;
  WriteBytes(&t, 1);
}

// Ancestor and root must be set before WriteProperties, because the component's DefineProperties
// can ask for them through Ancestor and Root.
void TWriter::WriteComponent(TComponent& component, TComponent* ancestor) {
  // An ancestor of another class is ignored, and the values are then compared with their defaults.
  if (ancestor != nullptr && ancestor->ClassName() != component.ClassName()) ancestor = nullptr;
  ancestor_ = ancestor;
  root_ = component.Owner();
  WriteBytes(kFormStreamSignature, sizeof kFormStreamSignature);
  WriteText(component.ClassName());
  WriteText(component.Name());
  WriteProperties(component, ancestor);
  // Ends the list that holds both published and defined properties, so it must follow everything
  // WriteProperties emits.
  WriteU32(0);
}

// Both lists are built afresh and matched by name, so the ancestor's order does not matter.
void TWriter::WriteProperties(TComponent& component, TComponent* ancestor) {
  TPropertyList mine;
  component.GetPublishedProperties(mine);
  TPropertyList theirs;
  if (ancestor != nullptr) ancestor->GetPublishedProperties(theirs);
  for (const TPropertyList::Property& p : mine.Items()) {
    if (p.stored && !p.stored()) continue;
    const TPropertyList::Property* a = ancestor != nullptr ? theirs.Find(p.name) : nullptr;
    // An ancestor property counts only if the ancestor itself would store it; otherwise its value
    // is in no stream that a reader could have applied first.
    const bool ancestorStores = a != nullptr && (!a->stored || a->stored());
    if (p.writeItems) {
      // Collections are compared as whole byte strings. One changed item causes all items to be
      // written again, not just the difference.
      const std::string items = CollectionBytes(p);
      if (ancestorStores && a->writeItems && CollectionBytes(*a) == items) continue;
      WritePropertyName(p.name);
      // The bytes go out as they are, so writeItems must already have produced the complete value,
      // from BeginCollection to EndCollection.
      WriteBytes(items.data(), items.size());
      continue;
    }
    const TFilerValue value = p.get();
    if (value.type == TFilerValue::Type::Empty) continue;  // unnamed handler, no reference
    if (ancestor != nullptr) {
      // The ancestor's value takes precedence over the default. With default 0, an ancestor
      // holding 5 and this component holding 0, the 0 is written, because leaving it out would let
      // the ancestor's 5 stand.
      if (ancestorStores && a->get && a->get() == value) continue;
      // When the ancestor does not store the property, the default decides, as it does without an
      // ancestor.
      if (!ancestorStores && p.defaultValue && value == *p.defaultValue) continue;
    } else if (p.defaultValue && value == *p.defaultValue) {
      continue;
    }
    WritePropertyName(p.name);
    WriteValue(value);
  }
  component.DefineProperties(*this);
}

// The name goes out before writeProc runs, so writeProc must add its one value: with none or two,
// the reader would take the wrong bytes for the next name.
void TWriter::DefineProperty(const std::string& name, ReaderProc, WriterProc writeProc, bool hasData) {
  if (!hasData || !writeProc) return;
  WritePropertyName(name);
  writeProc(*this);
}

void TWriter::DefineBinaryProperty(const std::string& name, StreamProc, StreamProc writeProc, bool hasData) {
  if (!hasData || !writeProc) return;
  // The data is collected first because its length precedes it in the stream. It also means that a
  // writeProc that throws leaves no name behind without a value.
  TMemoryStream bytes;
  writeProc(bytes);
  WritePropertyName(name);
  WriteValue(TFilerValue::Bytes(bytes.Bytes()));
}

// ---- Reader ---------------------------------------------------------------------------------

void TReader::Fail(const std::string& detail) const { throw EReadError("Invalid form stream: " + detail); }

std::int64_t TReader::Left() {
  const std::int64_t here = stream_.Position();
  return std::int64_t(stream_.Size()) - here;
}

// Takes all the bytes or fails. The position is saved beforehand so that the message names where
// the read began.
void TReader::ReadExact(void* data, std::size_t size) {
  if (size == 0) return;
  const std::int32_t at = stream_.Position();
  if (std::int64_t(size) > Left() ||
      stream_.Read(data, static_cast<std::int32_t>(size)) != static_cast<std::int32_t>(size))
    Fail("the stream ends early (" + std::to_string(size) + " bytes wanted at byte " + std::to_string(at) + ")");
}

std::uint8_t TReader::ReadTag() {
  std::uint8_t t = 0;
  ReadExact(&t, 1);
  return t;
}

std::uint32_t TReader::ReadU32() {
  std::uint8_t b[4];
  ReadExact(b, 4);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// The two reads are separate statements because the order of operands within one expression is not
// fixed, and the low half must be read first. Unsigned halves keep the low one from spreading its
// top bit into the high one.
std::int64_t TReader::ReadI64() {
  const std::uint64_t lo = ReadU32();
  const std::uint64_t hi = ReadU32();
  return static_cast<std::int64_t>(lo | hi << 32);
}

std::string TReader::ReadText() {
  const std::int32_t at = stream_.Position();
  const std::uint32_t n = ReadU32();
  // Checked before the string is allocated, so a corrupt length near 4 GB fails here without
  // claiming that memory. The comparison is in 64 bits, where no u32 count can turn negative.
  if (std::int64_t(n) > Left())
    Fail("a length of " + std::to_string(n) + " bytes at byte " + std::to_string(at) + " runs past the end");
  std::string s(n, '\0');
  ReadExact(s.data(), n);
  return s;
}

// The position is taken before the tag, so messages point at the start of the value. Fail does not
// return, so the cases that end in it do not fall through.
TFilerValue TReader::ReadValue() {
  const std::int32_t at = stream_.Position();
  const std::uint8_t tag = ReadTag();
  TFilerValue v;
  switch (tag) {
    case kNullTag: v.type = TFilerValue::Type::Null; break;
    case kEmptyTag: v.type = TFilerValue::Type::Empty; break;
    case kFalseTag: return TFilerValue::Bool(false);
    case kTrueTag: return TFilerValue::Bool(true);
    case kIntTag: return TFilerValue::Int(ReadI64());
    case kFloatTag:
      v.type = TFilerValue::Type::Float;
      v.number = std::bit_cast<double>(ReadI64());
      break;
    case kCurrencyTag:
      v.type = TFilerValue::Type::Currency;
      v.integer = ReadI64();
      break;
    case kDateTag:
      v.type = TFilerValue::Type::Date;
      v.number = std::bit_cast<double>(ReadI64());
      break;
    case kStringTag: return TFilerValue::Str(ReadText());
    case kIdentTag: {
      std::string s = ReadText();
      if (s.empty()) Fail("an empty identifier at byte " + std::to_string(at));
      return TFilerValue::Ident(std::move(s));
    }
    case kSetTag: {
      const std::uint32_t n = ReadU32();
      // Every element takes at least its 4-byte length.
      if (std::int64_t(n) * 4 > Left())
        Fail("a set of " + std::to_string(n) + " elements at byte " + std::to_string(at) + " runs past the end");
      v.type = TFilerValue::Type::Set;
      for (std::uint32_t i = 0; i < n; ++i) v.elements.push_back(ReadText());
      break;
    }
    case kBinaryTag: return TFilerValue::Bytes(ReadText());
    case kCollectionTag: Fail("a collection at byte " + std::to_string(at) + " where a single value belongs");
    default: Fail("unknown value tag " + std::to_string(tag) + " at byte " + std::to_string(at));
  }
  return v;
}

// Refuses any other kind without converting, so an integer 1 is not accepted as true. The value
// has been consumed by then, even when it is refused. ReadInteger, ReadString and ReadIdent work
// the same way.
bool TReader::ReadBoolean() {
  const TFilerValue v = ReadValue();
  if (v.type != TFilerValue::Type::Boolean) Fail(std::string("a boolean was expected, not ") + TypeName(v.type));
  return v.boolean;
}

std::int64_t TReader::ReadInteger() {
  const TFilerValue v = ReadValue();
  if (v.type != TFilerValue::Type::Integer) Fail(std::string("an integer was expected, not ") + TypeName(v.type));
  return v.integer;
}

std::string TReader::ReadString() {
  const TFilerValue v = ReadValue();
  if (v.type != TFilerValue::Type::String) Fail(std::string("a string was expected, not ") + TypeName(v.type));
  return v.text;
}

std::string TReader::ReadIdent() {
  const TFilerValue v = ReadValue();
  if (v.type != TFilerValue::Type::Ident) Fail(std::string("an identifier was expected, not ") + TypeName(v.type));
  return v.text;
}

bool TReader::NextPropertyName(std::string& name) {
  name = ReadText();
  return !name.empty();
}

// The callback must read its item up to and including the empty name. If it stops early, the next
// byte of the item is taken for a mark.
void TReader::ReadCollection(const std::function<void(TReader&)>& item) {
  const std::int32_t at = stream_.Position();
  if (ReadTag() != kCollectionTag) Fail("a collection was expected at byte " + std::to_string(at));
  // Nested collections recurse through item, so this bounds the stack used by hostile or damaged
  // input. depth_ starts at 0: the 16th level makes it 16 and passes, the 17th is refused.
  if (++depth_ > kMaxCollectionDepth) Fail("collections nest deeper than " + std::to_string(kMaxCollectionDepth));
  for (;;) {
    const std::int32_t markAt = stream_.Position();
    const std::uint8_t mark = ReadTag();
    if (mark == kEndTag) break;
    if (mark != kItemMark) Fail("a collection item was expected at byte " + std::to_string(markAt));
    item(*this);
  }
  --depth_;
}

// An unknown name cannot be skipped, so it must be consumed by a published or a defined property
// or end the read. A name that occurs twice is simply applied twice.
void TReader::ReadProperty(TComponent& component, const TPropertyList& list, const std::string& name) {
  const TPropertyList::Property* p = list.Find(name);
  try {
    if (p != nullptr && p->readItems) {
      p->readItems(*this);
    } else if (p != nullptr) {
      const TFilerValue v = ReadValue();
      // This check is what lets the setters use their field of v directly. An empty or null value
      // is refused here too, since no published property made by the typed methods has such a
      // type.
      if (v.type != p->type)
        Fail("property " + name + " of " + component.ClassName() + " holds " + TypeName(v.type) + ", not " +
             TypeName(p->type));
      p->set(*this, v);
    } else {
      // DefineProperties offers all its properties in turn; DefineProperty and
      // DefineBinaryProperty act only on the one that matches wanted_ and set found_.
      wanted_ = &name;
      found_ = false;
      component.DefineProperties(*this);
      wanted_ = nullptr;
      if (!found_) Fail(component.ClassName() + " has no property '" + name + "'");
    }
  } catch (const EReadError&) {
    wanted_ = nullptr;
    throw;
  } catch (const std::exception& e) {
    wanted_ = nullptr;
    const std::string who = component.Name().empty() ? component.ClassName() : component.Name();
    throw EReadError("Error reading " + who + "." + name + ": " + e.what());
  }
}

void TReader::DefineProperty(const std::string& name, ReaderProc readProc, WriterProc, bool) {
  // Does nothing unless a name is being sought and is still unclaimed, so a second definition of
  // the same name cannot read a value that is already consumed.
  if (wanted_ == nullptr || found_ || !SameText(*wanted_, name)) return;
  found_ = true;
  if (!readProc) Fail("property " + name + " cannot be read");
  readProc(*this);
}

void TReader::DefineBinaryProperty(const std::string& name, StreamProc readProc, StreamProc, bool) {
  if (wanted_ == nullptr || found_ || !SameText(*wanted_, name)) return;
  found_ = true;
  const TFilerValue v = ReadValue();
  if (v.type != TFilerValue::Type::Binary) Fail("property " + name + " holds " + TypeName(v.type) + ", not binary data");
  if (!readProc) Fail("property " + name + " cannot be read");
  TMemoryStream bytes;
  bytes.WriteAll(v.text);
  // Rewinds so that readProc starts at the first byte of the block.
  bytes.SetPosition(0);
  readProc(bytes);
}

// The signature and class are checked before BeginLoading, so a stream of the wrong sort leaves
// the component unchanged.
void TReader::ReadComponent(TComponent& component) {
  root_ = component.Owner();
  ancestor_ = nullptr;
  char signature[sizeof kFormStreamSignature];
  if (Left() < std::int64_t(sizeof signature)) Fail("the stream is too short for a form stream");
  ReadExact(signature, sizeof signature);
  if (std::memcmp(signature, kFormStreamSignature, sizeof signature) != 0) Fail("wrong signature");
  const std::string className = ReadText();
  if (className != component.ClassName())
    Fail("it holds a " + (className.empty() ? std::string("component without class") : className) + ", not a " +
         component.ClassName());
  const std::string name = ReadText();
  TPropertyList list;
  component.GetPublishedProperties(list);
  component.BeginLoading();
  try {
    // An empty stored name keeps the name the component already has. Renaming happens inside the
    // try block, so a refused name also ends in AbortLoading.
    if (!name.empty() && name != component.Name()) component.SetName(name);
    std::string property;
    while (NextPropertyName(property)) ReadProperty(component, list, property);
  } catch (...) {
    component.AbortLoading();
    throw;
  }
  component.EndLoading();
}

std::string WriteComponentToString(TComponent& component, TComponent* ancestor) {
  TMemoryStream s;
  TWriter w(s);
  w.WriteComponent(component, ancestor);
  return s.Bytes();
}

// The stream is a local copy of bytes and lives only for this call, so read procs must not keep
// the reader or its stream.
void ReadComponentFromString(const std::string& bytes, TComponent& component, const TMethodTable* methods) {
  TMemoryStream s;
  s.WriteAll(bytes);
  s.SetPosition(0);
  TReader r(s, methods);
  r.ReadComponent(component);
}

}  // namespace classlib
