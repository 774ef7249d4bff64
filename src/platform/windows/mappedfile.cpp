#include "platform/mappedfile.h"

#include "platform/files.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

Result<MappedFile> MappedFile::open(const std::string& path, Hold hold) {
  // A reparse point (a link) is opened as itself and refused below, as the
  // posix backend refuses a symbolic link. Held: no write or delete sharing.
  const DWORD share = hold == Hold::AgainstChanges ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_DELETE;
  win::Handle file(::CreateFileW(win::widePath(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return win::fileError("open", path, ::GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.get(), &info) == 0) {
    return win::fileError("stat", path, ::GetLastError());
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return errNotRegular().wrap("map " + path);
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32U) | info.nFileSizeLow;
  if (size == 0) {
    // A mapping of zero bytes cannot be made.
    return hold == Hold::AgainstChanges ? MappedFile(nullptr, 0, file.release()) : MappedFile();
  }
  if (size > static_cast<uint64_t>(SIZE_MAX)) {
    return Error("map " + path + ": file too large");
  }
  win::Handle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) {
    return win::fileError("map", path, ::GetLastError());
  }
  const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    return win::fileError("map", path, ::GetLastError());
  }
  // The view holds the section and the file; both handles may close, but
  // a held file keeps its handle (and so its sharing) to the end.
  return MappedFile(view, static_cast<size_t>(size), hold == Hold::AgainstChanges ? file.release() : nullptr);
}

void MappedFile::unmap() {
  if (view_ != nullptr) {
    (void)::UnmapViewOfFile(view_);
  }
  if (held_ != nullptr) {
    (void)::CloseHandle(held_);
  }
  view_ = nullptr;
  size_ = 0;
  held_ = nullptr;
}

}  // namespace kryvane::platform
