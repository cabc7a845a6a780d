// Form streams: the stored form of one component's properties, and the
// filer that writes and reads it.
//
// A component describes what it stores in two ways:
//   - published properties (TComponent::GetPublishedProperties): a list of
//     named values with getters, setters and defaults.  A property is
//     written when it is stored and its value differs from the ancestor's
//     (when writing against an ancestor) or from its default (otherwise);
//   - defined properties (TComponent::DefineProperties): names whose value
//     the component writes and reads itself through the filer
//     (DefineProperty) or as a block of bytes (DefineBinaryProperty); each
//     is written only when the component says it has data.
// Reading sets csLoading and csReading on the component for the whole read,
// so setters only store, and calls Loaded at the end.
//
// Layout (all integers little-endian; "string" is a u32 byte count and the
// bytes, in the process code page):
//
//   offset 0   4 bytes   signature "KFS1"
//              string    class name (TComponent::ClassName), not empty
//              string    component name (may be empty)
//              property list
//
//   property list: entries, each a string name (not empty) and one value;
//                  a name of length 0 ends the list.
//   value: one tag byte, then
//     0x01 null          nothing
//     0x02 false         nothing
//     0x03 true          nothing
//     0x04 integer       i64
//     0x05 float         f64 (IEEE 754 bits as u64)
//     0x06 currency      i64, the value times 10 000
//     0x07 date          f64, days since 1899-12-30
//     0x08 string        string
//     0x09 identifier    string, not empty (enumeration names, method and
//                        component names)
//     0x0A set           u32 count, then count strings (element names)
//     0x0B binary        u32 byte count, then the bytes
//     0x0C collection    items, each the byte 0x01 followed by a property
//                        list; the byte 0x00 ends the collection
//     0x0D empty         nothing (an unassigned variant)
//   Collections nest at most kMaxCollectionDepth deep.
//
// A reader trusts nothing: every count is checked against the bytes left,
// an unknown tag, a value of the wrong kind for its property, an unknown
// property name, a wrong signature or class and a stream that ends early are
// refused with EReadError ("Invalid form stream: ..."), and a setter that
// refuses a value is reported as "Error reading <component>.<property>: ...".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "classlib/events.h"
#include "classlib/exceptions.h"
#include "classlib/streams.h"
#include "classlib/variant.h"

namespace classlib {

class TComponent;
class TReader;
class TWriter;

inline constexpr char kFormStreamSignature[4] = {'K', 'F', 'S', '1'};
inline constexpr int kMaxCollectionDepth = 16;

// A form stream that cannot be read.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

// One stored value.  Sets hold their element names.
struct TFilerValue {
  enum class Type : std::uint8_t { Empty, Null, Boolean, Integer, Float, Currency, Date, String, Ident, Set, Binary };
  Type type = Type::Empty;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;  // String, Ident, Binary
  std::vector<std::string> elements;

  static TFilerValue Bool(bool b);
  static TFilerValue Int(std::int64_t i);
  static TFilerValue Str(std::string s);
  static TFilerValue Ident(std::string s);
  static TFilerValue SetOf(std::vector<std::string> names);
  static TFilerValue Bytes(std::string bytes);
  static TFilerValue FromVariant(const Variant& v);
  // "Invalid form stream: ..." when the value is not a variant kind.
  Variant ToVariant() const;
  bool operator==(const TFilerValue& o) const;
};

// What a filer offers to DefineProperties.
class TFiler {
 public:
  using ReaderProc = std::function<void(TReader&)>;
  using WriterProc = std::function<void(TWriter&)>;
  using StreamProc = std::function<void(TStream&)>;

  virtual ~TFiler() = default;
  // A property whose one value the component writes and reads itself.
  // The writer writes it only when hasData; readProc must read exactly one
  // value, writeProc must write exactly one.
  virtual void DefineProperty(const std::string& name, ReaderProc readProc, WriterProc writeProc,
                              bool hasData) = 0;
  // A property stored as a block of bytes; readProc gets a stream over the
  // bytes read, writeProc fills an empty one.
  virtual void DefineBinaryProperty(const std::string& name, StreamProc readProc, StreamProc writeProc,
                                    bool hasData) = 0;
  // The component whose stored form this one is written against (same
  // class), or null.  Always null while reading.
  TComponent* Ancestor() const noexcept { return ancestor_; }
  // The component that owns the one being filed (component references are
  // looked up among its components), or null.
  TComponent* Root() const noexcept { return root_; }

 protected:
  TComponent* ancestor_ = nullptr;
  TComponent* root_ = nullptr;
};

// The published properties of one component, in their stored order.
class TPropertyList {
 public:
  using Getter = std::function<TFilerValue()>;
  using Setter = std::function<void(TReader&, const TFilerValue&)>;
  using Predicate = std::function<bool()>;

  struct Property {
    std::string name;
    TFilerValue::Type type = TFilerValue::Type::Empty;  // kind a stored value must have
    Getter get;
    Setter set;
    std::optional<TFilerValue> defaultValue;  // none: written whenever stored
    Predicate stored;                         // null: always stored
    // Collections: written and read by these instead of get and set.
    std::function<void(TWriter&)> writeItems;
    std::function<void(TReader&)> readItems;
  };

  void Boolean(const std::string& name, std::function<bool()> get, std::function<void(bool)> set,
               bool defaultValue, Predicate stored = nullptr);
  void Integer(const std::string& name, std::function<std::int64_t()> get,
               std::function<void(std::int64_t)> set, std::optional<std::int64_t> defaultValue,
               Predicate stored = nullptr);
  void String(const std::string& name, std::function<std::string()> get,
              std::function<void(const std::string&)> set, Predicate stored = nullptr,
              std::string defaultValue = std::string());
  // An enumeration stored by the name of its value (names[value]).
  void Enum(const std::string& name, std::vector<std::string> names, std::function<int()> get,
            std::function<void(int)> set, int defaultValue);
  // A bit set stored by the names of its bits (names[i] is bit 1 << i).
  void Set(const std::string& name, std::vector<std::string> names, std::function<std::uint32_t()> get,
           std::function<void(std::uint32_t)> set, std::uint32_t defaultValue);
  // A reference to a component of the root, stored by its name.
  void Component(const std::string& name, std::function<TComponent*()> get,
                 std::function<void(TComponent*)> set);
  // A collection; written when stored says so (and it differs from the
  // ancestor's).
  void Collection(const std::string& name, std::function<void(TWriter&)> writeItems,
                  std::function<void(TReader&)> readItems, Predicate stored);
  // An event stored by its method name; a handler without a name is not
  // stored.  Reading binds the handler of that name from the reader's
  // method table.
  template <typename Sig>
  void Event(const std::string& name, TMethod<Sig>& event) {
    Event<Sig>(name, [&event]() -> const TMethod<Sig>& { return event; },
               [&event](const TMethod<Sig>& m) { event = m; });
  }
  // The same through a getter and a setter.
  template <typename Sig>
  void Event(const std::string& name, std::function<const TMethod<Sig>&()> get,
             std::function<void(const TMethod<Sig>&)> set);

  const std::vector<Property>& Items() const noexcept { return items_; }
  const Property* Find(const std::string& name) const;

 private:
  static void BindMethod(TReader& reader, const std::string& property, const std::string& method,
                         const std::function<bool(const TMethodTable&)>& bind);
  std::vector<Property> items_;
};

// Writes form streams.  Used through WriteComponent and by the write procs
// of defined properties.
class TWriter : public TFiler {
 public:
  explicit TWriter(TStream& stream) : stream_(stream) {}

  // Writes the whole stored form of component.  ancestor, when given, must
  // be of the same class; properties equal to its are left out.
  void WriteComponent(TComponent& component, TComponent* ancestor = nullptr);

  void DefineProperty(const std::string& name, ReaderProc readProc, WriterProc writeProc, bool hasData) override;
  void DefineBinaryProperty(const std::string& name, StreamProc readProc, StreamProc writeProc,
                            bool hasData) override;

  // One value (inside a defined property or a collection item).
  void WriteValue(const TFilerValue& value);
  void WriteBoolean(bool b) { WriteValue(TFilerValue::Bool(b)); }
  void WriteInteger(std::int64_t i) { WriteValue(TFilerValue::Int(i)); }
  void WriteString(const std::string& s) { WriteValue(TFilerValue::Str(s)); }
  void WriteIdent(const std::string& s) { WriteValue(TFilerValue::Ident(s)); }
  void WriteVariant(const Variant& v) { WriteValue(TFilerValue::FromVariant(v)); }
  // A collection: BeginCollection, then per item BeginItem, its properties
  // (WritePropertyName and one value each), EndItem; then EndCollection.
  void BeginCollection();
  void BeginItem();
  void WritePropertyName(const std::string& name);
  void EndItem();
  void EndCollection();

 private:
  void WriteProperties(TComponent& component, TComponent* ancestor);
  void WriteBytes(const void* data, std::size_t size);
  void WriteU32(std::uint32_t v);
  void WriteI64(std::int64_t v);
  void WriteText(const std::string& s);

  TStream& stream_;
};

// Reads form streams.  Used through ReadComponent and by the read procs of
// defined properties.
class TReader : public TFiler {
 public:
  // methods: the named handlers event properties are bound from (null:
  // a stored event name is refused).
  TReader(TStream& stream, const TMethodTable* methods = nullptr) : stream_(stream), methods_(methods) {}

  // Reads a stored form into component, which must be of the stored class.
  // The component is in csLoading/csReading while its setters run; Loaded
  // follows a complete read.  A failure leaves the properties read so far
  // and clears the loading state without Loaded.
  void ReadComponent(TComponent& component);

  void DefineProperty(const std::string& name, ReaderProc readProc, WriterProc writeProc, bool hasData) override;
  void DefineBinaryProperty(const std::string& name, StreamProc readProc, StreamProc writeProc,
                            bool hasData) override;

  // One value; a collection here is refused.
  TFilerValue ReadValue();
  bool ReadBoolean();
  std::int64_t ReadInteger();
  std::string ReadString();
  std::string ReadIdent();
  Variant ReadVariant() { return ReadValue().ToVariant(); }
  // A collection: item is called once per item and reads the item's
  // properties through NextPropertyName and ReadValue until
  // NextPropertyName answers false.
  void ReadCollection(const std::function<void(TReader&)>& item);
  bool NextPropertyName(std::string& name);

  const TMethodTable* Methods() const noexcept { return methods_; }
  // Raises EReadError "Invalid form stream: <detail>".
  [[noreturn]] void Fail(const std::string& detail) const;

 private:
  friend class TPropertyList;
  void ReadProperty(TComponent& component, const TPropertyList& list, const std::string& name);
  std::uint8_t ReadTag();
  void ReadExact(void* data, std::size_t size);
  std::uint32_t ReadU32();
  std::int64_t ReadI64();
  std::string ReadText();
  std::int64_t Left();

  TStream& stream_;
  const TMethodTable* methods_;
  // The defined property being looked for while DefineProperties runs.
  const std::string* wanted_ = nullptr;
  bool found_ = false;
  int depth_ = 0;
};

// The stored form of component as bytes, and back.
std::string WriteComponentToString(TComponent& component, TComponent* ancestor = nullptr);
void ReadComponentFromString(const std::string& bytes, TComponent& component,
                             const TMethodTable* methods = nullptr);

template <typename Sig>
void TPropertyList::Event(const std::string& name, std::function<const TMethod<Sig>&()> get,
                          std::function<void(const TMethod<Sig>&)> set) {
  Property p;
  p.name = name;
  p.type = TFilerValue::Type::Ident;
  p.get = [get] {
    const TMethod<Sig>& event = get();
    return event && !event.Name().empty() ? TFilerValue::Ident(event.Name()) : TFilerValue{};
  };
  p.set = [set, name](TReader& reader, const TFilerValue& value) {
    BindMethod(reader, name, value.text, [&set, &value](const TMethodTable& table) {
      const TMethod<Sig>* m = table.Find<Sig>(value.text);
      if (m == nullptr) return false;
      set(*m);
      return true;
    });
  };
  p.defaultValue = TFilerValue{};
  items_.push_back(std::move(p));
}

}  // namespace classlib
