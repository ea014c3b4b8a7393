#pragma once
// IObject: one PKCS#11 object of a token (data object, certificate, key).
// The token owns the objects of its object list and deletes them; the
// object's attribute operations sit beside this.

class IObject {
 public:
  virtual ~IObject() = default;
};
