#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "base/utf8_path.h"
#include "signing/key_access.h"

namespace signing {
namespace {

// The SID of the user this program runs as, in `buffer`; nullptr when
// it cannot be had.
PSID CurrentUser(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return got ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// "DOMAIN\name" of `sid`, or its S-1-... text.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    const std::wstring account = domainSize > 0 ? std::wstring(domain) + L"\\" + name : name;
    return base::Utf8Text(std::filesystem::path(account));
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string named = base::Utf8Text(std::filesystem::path(text));
  LocalFree(text);
  return named;
}

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

base::CreatedFile CreateOwnerOnlyFile(const std::filesystem::path& path) {
  base::CreatedFile created;
  std::vector<unsigned char> user;
  const PSID sid = CurrentUser(user);
  if (!sid) return created;
  // One entry, the user's, and none inherited from the folder.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<unsigned char> aclBuffer(aclSize);
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return created;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    created.outcome = GetLastError() == ERROR_FILE_EXISTS ? base::CreateOutcome::exists
                                                          : base::CreateOutcome::failed;
    return created;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return created;
  }
  created.outcome = base::CreateOutcome::created;
  created.file = base::FileDescriptor(fd);
  return created;
}

base::Status CheckKeyAccess(int fd, const std::filesystem::path& path) {
  const auto unreadable = [](const char* why) { return base::Error{base::ErrorKind::io, why}; };
  const auto others = [](std::string why) {
    return base::Error{base::ErrorKind::rights, std::move(why)};
  };
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return unreadable("cannot be examined");
  if (GetFileType(handle) != FILE_TYPE_DISK)
    return base::Error{base::ErrorKind::bad_value, "is not a regular file"};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return unreadable("its access list cannot be read");
  }
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  const std::string fix = ": a private key is its owner's alone; icacls \"" + base::Utf8Text(path) +
                          "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
  if (!dacl) return others("may be read by everyone (no access list)" + fix);
  std::vector<unsigned char> user;
  const PSID self = CurrentUser(user);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return unreadable("its access list cannot be read");
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReadRights) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // The owner, and the system and administrators who hold every file
    // of the PC anyway.
    if ((owner && EqualSid(sid, owner)) || (self && EqualSid(sid, self)) ||
        IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return others("may be read by " + AccountName(sid) + fix);
  }
  return {};
}

}  // namespace signing
