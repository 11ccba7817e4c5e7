; The Windows installer: the programs in Program Files, a Start-menu entry
; for the window, and an uninstaller listed in the system's Apps list.
;   makensis -DSRC=<folder with the programs> -DOUT=<setup.exe> installer.nsi
; A 64-bit installer for 64-bit programs: it writes the system's own 64-bit
; registry view and runs where there is no 32-bit Windows underneath.
Target amd64-unicode
!include "MUI2.nsh"

Name "Oskadi Flash"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Oskadi Flash"
InstallDirRegKey HKLM "Software\Oskadi Flash" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Oskadi Flash"

Section "Oskadi Flash"
  SetOutPath "$INSTDIR"
  File "${SRC}\oskadi-flash.exe"
  File "${SRC}\oskadi-dfu.exe"
  File "${SRC}\oskadi-flash.conf"
  File "${SRC}\README.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\Oskadi Flash.lnk" "$INSTDIR\oskadi-flash.exe"
  WriteRegStr HKLM "Software\Oskadi Flash" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Oskadi Flash"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\oskadi-flash.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; The user's own settings in %APPDATA%\oskadi-flash are theirs and stay.
  SetShellVarContext all
  Delete "$SMPROGRAMS\Oskadi Flash.lnk"
  Delete "$INSTDIR\oskadi-flash.exe"
  Delete "$INSTDIR\oskadi-dfu.exe"
  Delete "$INSTDIR\oskadi-flash.conf"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Oskadi Flash"
SectionEnd
