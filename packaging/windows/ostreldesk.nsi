; The OstrelDesk setup: a per-user installation (no elevation) into
; %LOCALAPPDATA%\Programs\OstrelDesk, with a Start-menu entry, an entry in the user's installed
; programs and an uninstaller that keeps the user's data unless asked.
;
; Switches (what the program's updater passes, and what an administrator may pass):
;   /VERYSILENT, /S          no window, no question (each question takes its default answer)
;   /SUPPRESSMSGBOXES        no question even when a window shows
;   /NORESTART               accepted; nothing here ever restarts Windows
;   /CLOSEAPPLICATIONS       the user's running copies are asked to close, then ended
;   /RESTARTAPPLICATIONS     the main window starts again once the files are in place
; The uninstaller is silent with /S and removes the user's data too with /REMOVEDATA.
; The exit code is 0 on success, 1 when cancelled, 2 when the installation failed.
;
; scripts/windows/package defines: VERSION (four numbers), STAGE (the program folder), FILES
; (an include file listing what STAGE holds, for the uninstaller), ICON and OUTFILE.

Unicode true
Target amd64-unicode
!ifdef FAST_COMPRESSION
  SetCompressor zlib ; the tests' setups: built in seconds rather than a minute
!else
  SetCompressor /SOLID lzma
!endif
ManifestSupportedOS Win10
RequestExecutionLevel user
AllowSkipFiles off

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "OstrelDesk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OstrelDesk"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Every running copy of the program waits on this event (see src/platform/close_request.h).
!define CLOSE_EVENT "Local\OstrelDesk.CloseForUpdate"
; How long the running copies have to end by themselves before they are ended, in 250 ms steps.
!define CLOSE_STEPS 60

Name "${PRODUCT}"
Caption "Instalar ${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\OstrelDesk"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "Ostrel"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "Ostrel"
VIAddVersionKey /LANG=0 "FileDescription" "OstrelDesk Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Ostrel"

!ifdef UNINSTALL_SIGN
  ; The uninstaller is signed as it is written, before it goes into the setup.
  !uninstfinalize '${UNINSTALL_SIGN}'
!endif

LoadLanguageFile "${NSISDIR}\Contrib\Language files\Spanish.nlf"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Quiet            ; 1: no question is asked
Var CloseRunning     ; 1: /CLOSEAPPLICATIONS
Var StartAfter       ; 1: /RESTARTAPPLICATIONS
Var RemoveData       ; 1: /REMOVEDATA (uninstaller)

; Sets $0 to the number of processes named ostreldesk.exe; ends each of them first when $1 is 1.
!macro CountCopies PREFIX
Function ${PREFIX}CountCopies
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $0 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p.r2' ; TH32CS_SNAPPROCESS
  ${If} $2 P<> -1
    ; PROCESSENTRY32W on x64: 568 bytes, the process ID at 8, the file name at 44.
    System::Alloc 568
    Pop $3
    System::Call '*$3(i 568)'
    System::Call 'kernel32::Process32FirstW(p r2, p r3) i.r4'
    ${DoWhile} $4 <> 0
      System::Call '*$3(&i8, i .r5)'
      IntPtrOp $4 $3 + 44
      System::Call 'kernel32::lstrcmpiW(w "ostreldesk.exe", p r4) i.r4'
      ${If} $4 = 0
        IntOp $0 $0 + 1
        ${If} $1 = 1
          System::Call 'kernel32::OpenProcess(i 0x0001, i 0, i r5) p.r4' ; PROCESS_TERMINATE
          ${If} $4 P<> 0
            System::Call 'kernel32::TerminateProcess(p r4, i 1)'
            System::Call 'kernel32::CloseHandle(p r4)'
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r2, p r3) i.r4'
    ${Loop}
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd
!macroend
!insertmacro CountCopies ""
!insertmacro CountCopies "un."

; Asks every running copy to close (each ends a session it serves as its user's "Finalizar
; acceso" would), waits for them, ends what is left, and leaves the request unset for the copy
; started afterwards. Without /CLOSEAPPLICATIONS the user is asked first; silently, or when the
; user declines, the installation stops here.
!macro CloseCopies PREFIX
Function ${PREFIX}CloseCopies
  StrCpy $1 0
  Call ${PREFIX}CountCopies
  ${If} $0 = 0
    Return
  ${EndIf}
  ${If} $CloseRunning != 1
    ${If} $Quiet = 1
      SetErrorLevel 2
      Abort "OstrelDesk está abierto; ciérralo o usa /CLOSEAPPLICATIONS."
    ${EndIf}
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "OstrelDesk está abierto y se cerrará para continuar. Se finalizará cualquier sesión en curso." /SD IDCANCEL IDOK close
    SetErrorLevel 1
    Abort
  ${EndIf}
  close:
  System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w "${CLOSE_EVENT}") p.r6'
  System::Call 'kernel32::SetEvent(p r6)'
  StrCpy $7 0
  ${Do}
    Sleep 250
    StrCpy $1 0
    Call ${PREFIX}CountCopies
    IntOp $7 $7 + 1
    ${If} $0 = 0
    ${OrIf} $7 >= ${CLOSE_STEPS}
      ${Break}
    ${EndIf}
  ${Loop}
  ${If} $0 <> 0
    StrCpy $1 1
    Call ${PREFIX}CountCopies
    Sleep 500
  ${EndIf}
  System::Call 'kernel32::ResetEvent(p r6)'
  System::Call 'kernel32::CloseHandle(p r6)'
FunctionEnd
!macroend
!insertmacro CloseCopies ""
!insertmacro CloseCopies "un."

!macro HasSwitch NAME VAR
  ClearErrors
  ${GetOptions} $R0 "${NAME}" $R1
  ${IfNot} ${Errors}
    StrCpy ${VAR} 1
  ${EndIf}
!macroend

Function .onInit
  StrCpy $Quiet 0
  StrCpy $CloseRunning 0
  StrCpy $StartAfter 0
  ${GetParameters} $R0
  !insertmacro HasSwitch "/VERYSILENT" $Quiet
  ${If} $Quiet = 1
    SetSilent silent
  ${EndIf}
  ${If} ${Silent}
    StrCpy $Quiet 1
  ${EndIf}
  !insertmacro HasSwitch "/SUPPRESSMSGBOXES" $Quiet
  !insertmacro HasSwitch "/CLOSEAPPLICATIONS" $CloseRunning
  !insertmacro HasSwitch "/RESTARTAPPLICATIONS" $StartAfter
FunctionEnd

Section "OstrelDesk"
  Call CloseCopies
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\OstrelDesk.lnk" "$INSTDIR\ostreldesk.exe" "" "$INSTDIR\ostreldesk.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Ostrel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ostreldesk.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; Starting with Windows: asked once (the answer is kept for upgrades); silently, not chosen.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "StartWithWindows"
  ${If} $0 == ""
    StrCpy $0 "no"
    ${If} $Quiet != 1
      MessageBox MB_YESNO|MB_ICONQUESTION "¿Iniciar OstrelDesk al iniciar sesión en Windows? Así este equipo estará disponible para conexiones remotas sin abrirlo a mano." /SD IDNO IDNO autostart_chosen
      StrCpy $0 "yes"
      autostart_chosen:
    ${EndIf}
    WriteRegStr HKCU "${UNINSTALL_KEY}" "StartWithWindows" "$0"
  ${EndIf}
  ${If} $0 == "yes"
    WriteRegStr HKCU "${RUN_KEY}" "OstrelDesk" '"$INSTDIR\ostreldesk.exe"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "OstrelDesk"
  ${EndIf}

  ${If} $StartAfter = 1
    Exec '"$INSTDIR\ostreldesk.exe"'
  ${EndIf}
SectionEnd

Function un.onInit
  StrCpy $Quiet 0
  StrCpy $RemoveData 0
  ${If} ${Silent}
    StrCpy $Quiet 1
  ${EndIf}
  ${GetParameters} $R0
  !insertmacro HasSwitch "/REMOVEDATA" $RemoveData
  ; The uninstaller closes the running copies without asking: removing the program is the
  ; user's request.
  StrCpy $CloseRunning 1
FunctionEnd

Section "Uninstall"
  Call un.CloseCopies
  ; Only what the setup put here: the folder may hold files of the user's.
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\OstrelDesk.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "OstrelDesk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${If} $RemoveData != 1
  ${AndIf} $Quiet != 1
    MessageBox MB_YESNO|MB_ICONQUESTION "¿Eliminar también tus datos de OstrelDesk (historial, equipos y contraseñas guardadas)?" /SD IDNO IDNO data_chosen
    StrCpy $RemoveData 1
    data_chosen:
  ${EndIf}
  ${If} $RemoveData = 1
    RMDir /r "$APPDATA\OstrelDesk"
    RMDir /r "$LOCALAPPDATA\OstrelDesk"
  ${EndIf}
SectionEnd
