; The Windows installer of zm4comm (scripts/package-windows.sh): the staged
; folder into Program Files, a Start menu entry with the program's icon, an
; uninstaller and the entry in the list of installed programs. /S installs
; and uninstalls silently.
;
;   makensis -DVERSION=0.4.0 -DSTAGE=dir -DOUTFILE=setup.exe -DICON=zm4comm.ico
;            -DUNINSTALL_LIST=files.nsh -DSIZE_KB=n windows-installer.nsi
Unicode true
; 64-bit programs, and a 64-bit stub: wine64 runs no 32-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\zm4comm"

Name "zm4comm ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\zm4comm"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
RequestExecutionLevel admin
LicenseData "${STAGE}\LICENSE.txt"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "zm4comm"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\zm4comm.lnk" "$INSTDIR\zm4comm.exe" "" "$INSTDIR\zm4comm.exe" 0
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "zm4comm"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "zm4comm developers"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\zm4comm.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; Only the files this installer put there, so a folder chosen by hand
  ; keeps whatever else it holds.
  !include "${UNINSTALL_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\zm4comm.lnk"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
