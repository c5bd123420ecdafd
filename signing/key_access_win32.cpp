#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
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
  // Asked with no buffer, the call fails but stores the size it needs; a size still 0 means that
  // it could not answer at all.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  // The SID lies inside `buffer`, so the caller keeps that vector alive and unchanged while it
  // uses the result.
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
// What lets another change a file, or put another file in the place of
// one in a folder (adding files alone does not).
constexpr DWORD kFileChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE |
                                    GENERIC_ALL | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kFolderChangeRights =
    FILE_DELETE_CHILD | GENERIC_ALL | DELETE | WRITE_DAC | WRITE_OWNER;

base::Error Unreadable(const char* why) { return base::Error{base::ErrorKind::io, why}; }
base::Error Others(std::string why) { return base::Error{base::ErrorKind::rights, std::move(why)}; }

// An object's owner and access list, held until the end of its scope.
struct Security {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  std::unique_ptr<void, decltype(&LocalFree)> descriptor{nullptr, &LocalFree};
};

base::Result<Security> SecurityOf(HANDLE handle) {
  Security security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &security.owner,
                      nullptr, &security.dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return Unreadable("its access list cannot be read");
  }
  security.descriptor.reset(descriptor);
  return security;
}

// The first account but the owner, this user, the system and the
// administrators (who hold every file of the PC anyway) whom the access
// list allows one of `rights`: "everyone" without a list, none when there
// is no such account.
base::Result<std::optional<std::string>> OtherWith(const Security& security, DWORD rights) {
  if (!security.dacl) return std::optional<std::string>("everyone (no access list)");
  std::vector<unsigned char> user;
  const PSID self = CurrentUser(user);
  for (DWORD i = 0; i < security.dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(security.dacl, i, &entry)) return Unreadable("its access list cannot be read");
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // An entry only inherited by what the folder holds is not the folder's.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & rights) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((security.owner && EqualSid(sid, security.owner)) || (self && EqualSid(sid, self)) ||
        IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return std::optional<std::string>(AccountName(sid));
  }
  return std::optional<std::string>();
}

// A regular file's handle of `fd`, or why there is none.
base::Result<HANDLE> DiskFile(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return Unreadable("cannot be examined");
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return base::Error{base::ErrorKind::bad_value, "is not a regular file"};
  }
  return handle;
}

// Whether `what` (the trust file or its folder, at `path`) may be changed
// by its owner, the system and the administrators alone.
base::Status CheckChangedByOwnerOnly(const Security& security, DWORD rights,
                                     const std::string& what, const std::filesystem::path& path) {
  const base::Result<std::optional<std::string>> other = OtherWith(security, rights);
  if (!other) return other.error();
  if (!*other) return {};
  return Others(what + "may be changed by others than its owner (" + **other +
                "): the keys a station trusts are changed by administrators alone; icacls \"" +
                base::Utf8Text(path) +
                "\" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F *S-1-5-32-545:RX");
}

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
  const base::Result<HANDLE> handle = DiskFile(fd);
  if (!handle) return handle.error();
  const base::Result<Security> security = SecurityOf(*handle);
  if (!security) return security.error();
  const base::Result<std::optional<std::string>> other = OtherWith(*security, kReadRights);
  if (!other) return other.error();
  if (!*other) return {};
  return Others("may be read by " + **other + ": a private key is its owner's alone; icacls \"" +
                base::Utf8Text(path) + "\" /inheritance:r /grant:r \"%USERNAME%:F\"");
}

base::Status CheckTrustAccess(int fd, const std::filesystem::path& path) {
  const base::Result<HANDLE> handle = DiskFile(fd);
  if (!handle) return handle.error();
  const base::Result<Security> file = SecurityOf(*handle);
  if (!file) return file.error();
  const base::Status changed = CheckChangedByOwnerOnly(*file, kFileChangeRights, "", path);
  if (!changed) return changed;
  // The folder as named: whoever may remove entries there may put another
  // file in the trust file's place.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  Security held;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &held.owner,
                            nullptr, &held.dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return Unreadable("its folder's access list cannot be read");
  }
  held.descriptor.reset(descriptor);
  return CheckChangedByOwnerOnly(held, kFolderChangeRights, "its folder ", folder);
}

}  // namespace signing
