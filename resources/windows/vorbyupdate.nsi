; The Windows installer: the package folder (cmake/WindowsPackage.cmake,
; the same files as the zip) into Program Files\vorbyupdate, Start-menu
; entries for the dialog and the station window, and an uninstaller that
; Add/Remove Programs lists. /S installs (and uninstalls) without a window.
; makensis is given VERSION, STAGE (the package folder), ICON and OUTFILE.
Unicode true
; A 64-bit installer for 64-bit programs: it sees the 64-bit Program Files
; and registry, and needs no 32-bit Windows layer to run.
Target amd64-unicode
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\vorbyupdate"
!define MENU_FOLDER "$SMPROGRAMS\vorbyupdate"

Name "vorbyupdate ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\vorbyupdate"
RequestExecutionLevel admin
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "vorbyupdate"
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File /r "${STAGE}/*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateDirectory "${MENU_FOLDER}"
    CreateShortcut "${MENU_FOLDER}\vorbyupdate.lnk" "$INSTDIR\vorbyupdate.exe"
    CreateShortcut "${MENU_FOLDER}\vorbyupdate station.lnk" "$INSTDIR\vorbyupdate-station.exe"
    CreateShortcut "${MENU_FOLDER}\Uninstall vorbyupdate.lnk" "$INSTDIR\uninstall.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "vorbyupdate"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "vorbyupdate developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vorbyupdate.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    RMDir /r "${MENU_FOLDER}"
    RMDir /r "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
