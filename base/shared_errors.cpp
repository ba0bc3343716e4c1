#include "base/shared_errors.h"

namespace base {

const Error errUpdateRejected = Error::make("actualizacion rechazada");
const Error errUpdateStalled = Error::make("actualizacion sin progreso");
const Error errCatalogDownload = Error::make("no se pudo descargar el catalogo");
const Error errNoSpaceForUpdate = Error::make("espacio insuficiente para preparar la actualizacion");
const Error errFreshNeedsEmptyFolder =
    Error::make("la instalacion nueva necesita una carpeta vacia con el launcher y orvel.ini");
const Error errLabSchema =
    Error::make("instalacion de laboratorio con esquema anterior; prepara un kit nuevo en otra carpeta");
const Error errUpdateFailed = Error::make("no se pudo verificar/aplicar la actualizacion");
const Error errLauncherOutdated = Error::make("actualiza el lanzador para entrar");
const Error errServiceUnavailable = Error::make("servicio no disponible o certificado TLS rechazado");
const Error errRestartingUpdated = Error::make("reiniciando el lanzador actualizado");
const Error errOtherLauncherOpen = Error::make("otro lanzador esta abierto para esta instalacion");
const Error errCloseGameBeforeUpdate = Error::make("cierra el juego y Pryx de esta instalacion antes de actualizar");
const Error errBadCredentials = Error::make("credenciales incorrectas o acceso rechazado");
const Error errTooManyAttempts = Error::make("demasiados intentos; espera unos minutos antes de reintentar");
const Error errPinMismatch = Error::make("certificado del servicio: pin SPKI incorrecto; contacta al administrador");
const Error errNeedCredentials = Error::make("ingresa tu usuario y contrasena");
const Error errCredentialUnreadable = Error::make(
    "no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar");
const Error errMissingGameFiles = Error::make("faltan archivos del juego");
const Error errSignedIniMismatch = Error::make("el INI firmado de Pryx no coincide con la configuracion activa");
const Error errGameExitCode = Error::make("el juego termino con codigo de error");
const Error errMissingPrerequisites = Error::make("faltan prerrequisitos de Windows");
const Error errGameFile = Error::make("archivo del juego ausente o alterado");
const Error errVC80RuntimeMissing = Error::make("falta Visual C++ 2005");
const Error errDirectXMissing = Error::make("falta DirectX June 2010");
const Error errElevationDeclined = Error::make("permiso de Windows rechazado");

}  // namespace base
