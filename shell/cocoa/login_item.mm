#include "login_item.hpp"

#import <CoreServices/CoreServices.h>
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <string>

namespace shell::cocoa {

namespace {

// SMAppService.mainApp cannot carry launch arguments as an XDG entry's Exec does, so the
// hidden choice is kept beside it and used only when the launch event says "login item":
// a start by hand is never hidden.
NSString* const kHiddenKey = @"ShellLoginItemHidden";

std::string text_of(NSError* e) {
  if (!e) return "the system gave no reason";
  return std::string(e.localizedDescription.UTF8String ?: "the system gave no reason");
}

class MainAppLoginItem final : public LoginItem {
 public:
  Result<LoginItemState> read() override {
    if (@available(macOS 13.0, *)) {
      // Read from the system every time: the user can change it in System Settings at any moment.
      switch (SMAppService.mainAppService.status) {
        case SMAppServiceStatusEnabled:
          return LoginItemState{true, hidden_choice(), "on"};
        case SMAppServiceStatusRequiresApproval:
          // Registered, but it will not start until the user allows it under
          // System Settings > General > Login Items: never reported as on.
          return LoginItemState{false, false, "requires_approval"};
        case SMAppServiceStatusNotRegistered:
        case SMAppServiceStatusNotFound:
          return LoginItemState{false, false, "off"};
      }
      return LoginItemState{false, false, "off"};
    }
    return fail("starting at login needs macOS 13 or later");
  }

  Result<LoginItemState> set(bool on, bool hidden) override {
    if (@available(macOS 13.0, *)) {
      SMAppService* s = SMAppService.mainAppService;
      NSError* err = nil;
      if (on) {
        [NSUserDefaults.standardUserDefaults setBool:hidden forKey:kHiddenKey];
        if (s.status != SMAppServiceStatusEnabled && ![s registerAndReturnError:&err])
          return fail("the system refused the login item: " + text_of(err));
      } else {
        [NSUserDefaults.standardUserDefaults removeObjectForKey:kHiddenKey];
        if (s.status != SMAppServiceStatusNotRegistered && ![s unregisterAndReturnError:&err])
          return fail("the system refused to remove the login item: " + text_of(err));
      }
      // What the system says now; "requires_approval" is an answer, not a refusal.
      return read();
    }
    return fail("starting at login needs macOS 13 or later");
  }

 private:
  static bool hidden_choice() { return [NSUserDefaults.standardUserDefaults boolForKey:kHiddenKey]; }
};

}  // namespace

std::unique_ptr<LoginItem> make_login_item() {
  return std::make_unique<MainAppLoginItem>();
}

bool hidden_login_launch() {
  NSAppleEventDescriptor* ev = NSAppleEventManager.sharedAppleEventManager.currentAppleEvent;
  if (!ev || ev.eventID != kAEOpenApplication) return false;
  NSAppleEventDescriptor* why = [ev paramDescriptorForKeyword:keyAEPropData];
  if (!why || why.enumCodeValue != keyAELaunchedAsLogInItem) return false;
  return [NSUserDefaults.standardUserDefaults boolForKey:kHiddenKey];
}

}  // namespace shell::cocoa
