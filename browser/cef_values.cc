/*
 * Builds the tagged values that script and handlers exchange, and edits the item list of a context
 * menu. Each factory starts from an undefined value and sets its kind; text_ then holds a string's
 * text or a function's name. Objects keep their entries in a vector searched from the front.
 */
#include "browser/cef_objects.h"

bool CefV8Value::SetValue(const std::string &key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t) {
  // Refusing null here means a null from GetValue can only be a key that was never set.
  if (kind_ != Kind::kObject || !value) return false;
  for (auto &entry : values_) {
    if (entry.first == key) {
      // Overwriting in place keeps the first position: setting a, b, then a again leaves a before
      // b.
      entry.second = std::move(value);
      return true;
    }
  }
  values_.emplace_back(key, std::move(value));
  return true;
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(const std::string &key) const {
  for (const auto &entry : values_)
    if (entry.first == key) return entry.second;
  return nullptr;
}

CefRefPtr<CefV8Value> CefV8Value::MakeObject() {
  auto value = std::make_shared<CefV8Value>();
  value->kind_ = Kind::kObject;
  return value;
}

CefRefPtr<CefV8Value> CefV8Value::MakeUndefined() { return std::make_shared<CefV8Value>(); }

CefRefPtr<CefV8Value> cef_v8value_create_string(const std::string &text) {
  auto value = std::make_shared<CefV8Value>();
  value->kind_ = CefV8Value::Kind::kString;
  value->text_ = text;
  return value;
}

CefRefPtr<CefV8Value> cef_v8value_create_function(const std::string &name, CefRefPtr<CefV8Handler> handler) {
  // The null result can go straight to SetValue, which refuses it and adds no entry.
  if (name.empty() || !handler) return nullptr;
  auto value = std::make_shared<CefV8Value>();
  value->kind_ = CefV8Value::Kind::kFunction;
  value->text_ = name;
  value->handler_ = std::move(handler);
  return value;
}

bool CefMenuModel::Clear() {
  items_.clear();
  return true;
}

bool CefMenuModel::AddItem(int command_id, const std::string &label) {
  // Ids are not compared, so a repeated command_id adds a second item.
  items_.push_back({command_id, label});
  return true;
}
