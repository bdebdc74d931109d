/*
 * Two page operations read and set whether the application starts at login, both behind one
 * permission. Each handler fetches the backend's login item, calls it once, and turns the
 * resulting state or error text into the page's answer.
 */
#include "login.hpp"

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:autostart:default";

Result<std::unique_ptr<LoginItem>> service(detail::AppCore& core) {
  auto s = core.backend->login_item();
  if (!s) return fail("this system cannot start the application at login");
  return s;
}

Answer answer(const Result<LoginItemState>& r) {
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace

json to_json(const LoginItemState& s) {
  return {{"bat", s.on}, {"an", s.hidden}, {"trang_thai", s.status}};
}

void add_login(std::vector<Operation>& t) {
  t.push_back({"tu_khoi_dong",
               kPerm,
               [](detail::AppCore& core, const Invocation&) -> Answer {
                 auto s = service(core);
                 if (!s) return std::unexpected(s.error());
                 return answer((*s)->read());
               },
               {}});
  t.push_back({"dat_tu_khoi_dong",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto s = service(core);
                 if (!s) return std::unexpected(s.error());
                 bool on = c.args["bat"].get<bool>();
                 // Only this flag is optional, so has_arg goes first: on a const JSON object,
                 // operator[] with an absent key is undefined, and get<bool>() on null throws.
                 // Absent and null both mean false.
                 bool hidden = has_arg(c.args, "an") && c.args["an"].get<bool>();
                 return answer((*s)->set(on, hidden));
               },
               {{"bat", ArgType::Boolean}, {"an", ArgType::Boolean, false}}});
}

}  // namespace shell::modules
