#pragma once
// Components with owners: an owner frees what it owns when it is destroyed.
#include <functional>
#include <string>
#include <vector>

#include "platform/set.h"

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
  // Runs before any destructor of the object, while it is still whole (forms run OnDestroy here).
  virtual void BeforeDestruction() {}
};

// Frees an object the way owners do: BeforeDestruction, then delete.
void FreeObject(TObject* object);

// The event shape of the component model: a bound method taking the sender.
using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TComponentStateFlag { csLoading, csDesigning, csDestroying };
using TComponentState = TSet<TComponentStateFlag>;

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  const TComponentState& ComponentState() const { return state_; }
  // Design mode: a component can be made as the form designer would make it (tests use this).
  void SetDesigning(bool designing);

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }

 protected:
  // Frees the owned components, the most recently added first.
  void DestroyComponents();
  TComponentState state_;

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
};
